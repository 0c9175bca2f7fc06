#include "backup/retryable.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace veltrin {
namespace {

using testing::TempDir;
using testing::write_text;

const std::string kPrefix = "users/42/";

class RetryableBackup : public ::testing::Test {
 protected:
  // A file of the backup "周报" whose source exists and can be proved.
  FileUploadState file(const std::string& name, FileUploadStatus status, bool retry = false) {
    write_text(dir_ / name, name);
    FileUploadState f;
    f.relative_path = name;
    f.absolute_path = dir_ / name;
    f.oss_key = kPrefix + "周报/" + name + ".enc";
    f.status = std::move(status);
    f.retry_failed_upload = retry;
    f.stream_chunk_size = 16u << 20;
    f.source_sha256 = std::string(64, 'a');
    return f;
  }

  BackupState state(std::vector<FileUploadState> files) {
    return BackupState{"t-1", "周报", BackupRetention{"inst", "weekly"}, std::move(files), 0, 0};
  }

  std::optional<RetryableFileBackup> item(BackupState s, const std::set<std::string>& running = {},
                                          const std::string& prefix = kPrefix) {
    return retryable_backup_item(running, prefix, std::move(s));
  }

  TempDir dir_;
};

TEST_F(RetryableBackup, OffersFailedBackupsCountingOnlyFailedFiles) {
  const auto offered = item(state(
      {file("a", FileUploadStatus::failed("x")), file("b", FileUploadStatus::completed()),
       file("c", FileUploadStatus::failed("y")), file("d", FileUploadStatus::pending(), true)}));
  ASSERT_TRUE(offered);
  EXPECT_EQ(*offered, (RetryableFileBackup{"t-1", "周报", kPrefix, kPrefix + "周报/", 2,
                                           BackupRetention{"inst", "weekly"}}));
  EXPECT_EQ(dump_json(retryable_backup_to_json(*offered)),
            R"({"taskId":"t-1","backupName":"周报","storagePrefix":"users/42/",)"
            R"("backupKey":"users/42/周报/","failedFiles":2,)"
            R"("retention":{"installationId":"inst","group":"weekly"}})");
}

TEST_F(RetryableBackup, LeavesOutWhatCannotOrNeedNotBeRetried) {
  using S = FileUploadStatus;
  const std::vector<std::pair<const char*, std::function<BackupState()>>> cases = {
      {"all completed", [&] { return state({file("a", S::completed())}); }},
      {"interrupted, not failed",
       [&] {
         return state({file("a", S::failed("x")), file("b", S::pending())});
       }},
      {"uploading without the retry flag",
       [&] {
         return state({file("a", S::failed("x")), file("b", S::uploading())});
       }},
      {"only completed files marked",
       [&] {
         auto f = file("a", S::completed(), true);
         return state({f});
       }},
      {"no source hash",
       [&] {
         auto f = file("a", S::failed("x"));
         f.source_sha256.clear();
         return state({f});
       }},
      {"no chunk size",
       [&] {
         auto f = file("a", S::failed("x"));
         f.stream_chunk_size = 0;
         return state({f});
       }},
      {"source gone",
       [&] {
         auto f = file("a", S::failed("x"));
         std::filesystem::remove(f.absolute_path);
         return state({f});
       }},
      {"source is now a folder",
       [&] {
         auto f = file("a", S::failed("x"));
         f.absolute_path = dir_.path();
         return state({f});
       }},
      {"marked file without a hash",
       [&] {
         auto f = file("b", S::pending(), true);
         f.source_sha256.clear();
         return state({file("a", S::failed("x")), f});
       }},
      {"a key outside the backup",
       [&] {
         auto f = file("b", S::completed());
         f.oss_key = kPrefix + "周报二/b.enc";
         return state({file("a", S::failed("x")), f});
       }},
      {"a prefix that differs only in case",
       [&] {
         auto f = file("a", S::failed("x"));
         f.oss_key = "Users/42/周报/a.enc";
         return state({f});
       }},
  };
  for (const auto& [what, make] : cases) {
    EXPECT_FALSE(item(make())) << what;
  }
}

TEST_F(RetryableBackup, NeverOffersARunningTaskOrAnotherAccountsBackup) {
  const auto failed = [&] { return state({file("a", FileUploadStatus::failed("x"))}); };
  EXPECT_FALSE(item(failed(), {"t-0", "t-1"}));
  EXPECT_FALSE(item(failed(), {}, "users/43/"));
  EXPECT_TRUE(item(failed(), {"t-0"}));
}

TEST_F(RetryableBackup, TakesAMissingNameFromTheFirstKey) {
  auto s = state({file("a.txt", FileUploadStatus::failed("x"))});
  s.backup_name.clear();
  s.retention.reset();
  const auto offered = item(s);
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->backup_name, "周报");
  EXPECT_EQ(offered->backup_key, kPrefix + "周报/");
  EXPECT_EQ(dump_json(retryable_backup_to_json(*offered)["retention"]), "null");

  // A key with no "/" after the prefix names the whole rest, and then lies outside its own key.
  s.files[0].oss_key = kPrefix + "flat";
  EXPECT_FALSE(item(s));
}

TEST(RetryableTaskId, AnswersWithTheTaskIdAlone) {
  EXPECT_EQ(dump_json(task_id_result_to_json("t-9")), R"({"taskId":"t-9"})");
}

}  // namespace
}  // namespace veltrin
