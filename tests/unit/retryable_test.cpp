/*
 * Checks the rule that turns a stored BackupState into an offer to run it again, or into nothing.
 * The fixture writes real source files into a temporary directory, builds file records around
 * them, gathers these into a state and passes it to retryable_backup_item with the ids of running
 * tasks and a storage prefix. Tests then alter a record to see which single property decides. An
 * offer is compared both as a struct and as JSON text, which pins the field names and their order.
 */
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
    // The source must be on disk before the item is built, because a failed file whose source is
    // gone is not offered. Tests that need a missing source remove it afterwards.
    write_text(dir_ / name, name);
    FileUploadState f;
    f.relative_path = name;
    f.absolute_path = dir_ / name;
    // The key is prefix, backup name, slash, file name: "a" gives users/42/周报/a.enc. Cases about
    // foreign keys overwrite this field.
    f.oss_key = kPrefix + "周报/" + name + ".enc";
    f.status = std::move(status);
    f.retry_failed_upload = retry;
    f.stream_chunk_size = 16u << 20;
    // This has the length of a SHA-256 in hex but is not the digest of the written content. Offers
    // succeed with it, so the content is not compared at this stage.
    f.source_sha256 = std::string(64, 'a');
    return f;
  }

  BackupState state(std::vector<FileUploadState> files) {
    return BackupState{"t-1", "周报", BackupRetention{"inst", "weekly"}, std::move(files), 0, 0,
                       "",    {}};
  }

  // The defaults mean no running task and the prefix the keys were built with, so a refusal comes
  // from the state alone. The state is taken by value, which lets a caller pass the same variable
  // again.
  std::optional<RetryableFileBackup> item(BackupState s, const std::set<std::string>& running = {},
                                          const std::string& prefix = kPrefix) {
    return retryable_backup_item(running, prefix, std::move(s));
  }

  TempDir dir_;
};

TEST_F(RetryableBackup, OffersFailedBackupsCountingOnlyFailedFiles) {
  // Files a and c failed, which gives the count of 2. The pending file d is marked for retry and
  // adds neither to that count nor to the interrupted ones, which stay 0.
  const auto offered = item(state(
      {file("a", FileUploadStatus::failed("x")), file("b", FileUploadStatus::completed()),
       file("c", FileUploadStatus::failed("y")), file("d", FileUploadStatus::pending(), true)}));
  ASSERT_TRUE(offered);
  EXPECT_EQ(*offered, (RetryableFileBackup{"t-1", "周报", kPrefix, kPrefix + "周报/", 2,
                                           BackupRetention{"inst", "weekly"}, 0}));
  EXPECT_EQ(dump_json(retryable_backup_to_json(*offered)),
            R"({"taskId":"t-1","backupName":"周报","storagePrefix":"users/42/",)"
            R"("backupKey":"users/42/周报/","failedFiles":2,)"
            R"("retention":{"installationId":"inst","group":"weekly"},"interruptedFiles":0})");
}

// A task whose process ended mid-run is offered too, so that it is carried on where it stopped.
TEST_F(RetryableBackup, OffersInterruptedBackupsCountingTheirFiles) {
  using S = FileUploadStatus;
  auto partly_sent = file("c", S::uploading());
  partly_sent.upload_id = "u-1";
  partly_sent.parts_done = {{1, "e1"}};
  // No part of d has been sent yet, so its missing hash does not hold the backup back. The refused
  // case with parts done but no hash is the counterpart.
  auto never_hashed = file("d", S::pending());
  never_hashed.source_sha256.clear();
  const auto offered = item(state({file("a", S::completed()), file("b", S::failed("x")),
                                   partly_sent, never_hashed, file("e", S::encrypting())}));
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->failed_files, 1u);
  // These are c, d and e: uploading, pending without a retry mark, and encrypting. The completed a
  // and the failed b are not among them.
  EXPECT_EQ(offered->interrupted_files, 3u);
  EXPECT_EQ(retryable_backup_to_json(*offered)["interruptedFiles"], 3);

  // A source gone since is no reason to hold the others back: that file fails alone.
  auto gone = file("f", S::pending());
  std::filesystem::remove(gone.absolute_path);
  EXPECT_TRUE(item(state({gone, file("g", S::uploading())})));
}

TEST_F(RetryableBackup, LeavesOutWhatCannotOrNeedNotBeRetried) {
  using S = FileUploadStatus;
  // Each case is a function, so its files are written when the case runs. Names repeat between
  // cases, and a removal such as the one in "source gone" is undone when the next case writes its
  // own file.
  const std::vector<std::pair<const char*, std::function<BackupState()>>> cases = {
      {"all completed", [&] { return state({file("a", S::completed())}); }},
      {"no files", [&] { return state({}); }},
      {"only a name that is not UTF-8 failed",
       [&] {
         auto f = file("a", S::failed("文件名不是有效的 UTF-8 编码，无法备份: /a?"));
         f.unsupported_name = true;
         return state({file("b", S::completed()), f});
       }},
      {"interrupted file without a chunk size",
       [&] {
         // File a could be retried by itself; one interrupted file that cannot be resumed refuses
         // the whole backup.
         auto f = file("b", S::pending());
         f.stream_chunk_size = 0;
         return state({file("a", S::failed("x")), f});
       }},
      {"interrupted file with parts but no source hash",
       [&] {
         auto f = file("b", S::uploading());
         f.parts_done = {{1, "e1"}};
         f.source_sha256.clear();
         return state({f});
       }},
      {"interrupted file outside the backup",
       [&] {
         auto f = file("b", S::pending());
         // The name 周报二 begins with 周报, so comparing without the closing slash would wrongly
         // accept this key.
         f.oss_key = kPrefix + "周报二/b.enc";
         return state({file("a", S::pending()), f});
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
         // The path exists, so a test for mere existence would let this through.
         f.absolute_path = dir_.path();
         return state({f});
       }},
      {"marked file without a hash",
       [&] {
         // The retry mark makes the rule stricter: an unmarked pending file without a hash or
         // parts is accepted, this one is not.
         auto f = file("b", S::pending(), true);
         f.source_sha256.clear();
         return state({file("a", S::failed("x")), f});
       }},
      {"a key outside the backup",
       [&] {
         // The key rule covers completed files too, although nothing of b would be sent again.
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

// A name that is not UTF-8 failed for good and is never sent: it holds no retry of the others
// back, though its source cannot be proved.
TEST_F(RetryableBackup, AFileThatFailedForGoodHoldsNoRetryBack) {
  // Built by hand because file() would write a source and fill in a hash and chunk size, and this
  // record must have none of them.
  FileUploadState odd;
  odd.relative_path = "a?.txt";
  odd.absolute_path = "/no/such/a?.txt";
  odd.oss_key = kPrefix + "周报/a?.txt.enc";
  odd.status = FileUploadStatus::failed("文件名不是有效的 UTF-8 编码，无法备份: /no/such/a?.txt");
  odd.unsupported_name = true;
  const auto offered = item(state({odd, file("b", FileUploadStatus::failed("x"))}));
  ASSERT_TRUE(offered);
  // The unsendable file still counts as failed, though it alone would not earn an offer.
  EXPECT_EQ(offered->failed_files, 2u);
  BackupState s = state({odd, file("b", FileUploadStatus::failed("x"))});
  EXPECT_FALSE(has_unverifiable_retry_file(s, kPrefix + "周报/"));
}

TEST_F(RetryableBackup, NeverOffersARunningTaskOrAnotherAccountsBackup) {
  const auto failed = [&] { return state({file("a", FileUploadStatus::failed("x"))}); };
  // The set holds t-1, the id that state() gives each backup. The last check passes t-0 alone and
  // gets an offer.
  EXPECT_FALSE(item(failed(), {"t-0", "t-1"}));
  EXPECT_FALSE(item(failed(), {}, "users/43/"));
  EXPECT_TRUE(item(failed(), {"t-0"}));
}

TEST_F(RetryableBackup, TakesAMissingNameFromTheFirstKey) {
  auto s = state({file("a.txt", FileUploadStatus::failed("x"))});
  // With no name stored, it is read from the first key: users/42/周报/a.txt.enc without the prefix
  // is 周报/a.txt.enc, and the part before the first slash is the name.
  s.backup_name.clear();
  s.retention.reset();
  const auto offered = item(s);
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->backup_name, "周报");
  EXPECT_EQ(offered->backup_key, kPrefix + "周报/");
  EXPECT_EQ(dump_json(retryable_backup_to_json(*offered)["retention"]), "null");

  // A key with no "/" after the prefix names the whole rest, and then lies outside its own key.
  s.files[0].oss_key = kPrefix + "flat";
  // The derived backup key is users/42/flat/, one slash longer than the file key users/42/flat, so
  // the key check refuses it.
  EXPECT_FALSE(item(s));
}

TEST(RetryableTaskId, AnswersWithTheTaskIdAlone) {
  EXPECT_EQ(dump_json(task_id_result_to_json("t-9")), R"({"taskId":"t-9"})");
}

}  // namespace
}  // namespace veltrin
