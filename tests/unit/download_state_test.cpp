/*
 * Checks the JSON record of a running download that is kept on disk as dl_<task id>.json. Jobs are
 * built in memory, their statuses changed under with_task, and the record is then saved directly
 * or through the job's rate-limited saver and read back. The last test covers the sweep that
 * clears out records left by earlier processes, which goes by both file name and modification
 * time.
 */
#include "download/download_state.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace veltrin {
namespace {

using Kind = DownloadStatus::Kind;

// The id "t1" decides the record's name, dl_t1.json. The folder need not exist yet; saving creates
// it.
std::shared_ptr<DownloadJob> two_files(const std::filesystem::path& folder) {
  return new_download_job("t1", nullptr, SecretBytes(32), folder, "/restore",
                          {{"b1", "f0.txt", "p/f0.enc", 3}, {"b1", "f1.txt", "p/f1.enc", 4}});
}

void set_status(DownloadJob& job, std::size_t i, DownloadStatus status) {
  job.with_task([&](DownloadTask& t) { set_download_status(t, i, std::move(status)); });
}

TEST(DownloadState, SavedIndentedWholeAndRemoved) {
  testing::TempDir dir;
  const auto folder = dir / "download_state";
  auto job = two_files(folder);
  set_status(*job, 1, DownloadStatus::failed("文件解密任务失败: x"));
  job->with_task([&](const DownloadTask& t) { ASSERT_TRUE(save_download_state(folder, t)); });
  const std::string text = testing::read_text(folder / "dl_t1.json");
  EXPECT_EQ(text.back(), '}');
  // Written a file at a time, and yet the very text of the whole record.
  job->with_task([&](const DownloadTask& t) { EXPECT_EQ(text, dump_json_pretty(to_json(t))); });
  auto parsed = parse_json(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["files"][0]["status"], "Pending");
  // A failure is an object holding its message under "Failed", while the other statuses seen here
  // are plain strings.
  EXPECT_EQ((*parsed)["files"][1]["status"], (Json{{"Failed", "文件解密任务失败: x"}}));
  // Looked up in the raw text, since parsing would lose the indentation.
  EXPECT_NE(text.find("\n  \"save_dir\": \"/restore\","), std::string::npos);

  set_status(*job, 0, {Kind::completed, {}});
  job->with_task([&](const DownloadTask& t) { ASSERT_TRUE(save_download_state(folder, t)); });
  EXPECT_EQ((*parse_json(testing::read_text(folder / "dl_t1.json")))["files"][0]["status"],
            "Completed");
  ASSERT_TRUE(remove_download_state(folder, "t1"));
  EXPECT_FALSE(std::filesystem::exists(folder / "dl_t1.json"));
  // Removing a record that does not exist counts as success.
  EXPECT_TRUE(remove_download_state(folder, "never-saved"));
}

TEST(DownloadState, TheSaverWritesAtMostOnceASecondUnlessForced) {
  testing::TempDir dir;
  const auto folder = dir / "download_state";
  auto job = two_files(folder);
  const auto status_on_disk = [&] {
    return (*parse_json(testing::read_text(folder / "dl_t1.json")))["files"][0]["status"];
  };
  job->with_task([&](const DownloadTask& t) { job->saver().save(t); });
  EXPECT_EQ(status_on_disk(), "Pending");
  set_status(*job, 0, {Kind::completed, {}});
  // This save comes within a second of the first and is skipped, so the disk still says Pending
  // while the task in memory is completed. Only the forced save below catches up.
  job->with_task([&](const DownloadTask& t) { job->saver().save(t); });
  EXPECT_EQ(status_on_disk(), "Pending");
  job->with_task([&](const DownloadTask& t) { job->saver().save(t, true); });
  EXPECT_EQ(status_on_disk(), "Completed");
}

// Downloads never outlive their process: a record written before it started belongs to one
// that ended with a killed process. Only such records of ours go.
TEST(DownloadState, RecordsOfKilledDownloadsAreRemoved) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const auto now = fs::file_time_type::clock::now();
  const std::string task = "0b1c2d3e-4f50-4617-8899-aabbccddeeff";
  // These files are all dated an hour before the cut-off, so the name alone decides: "dl_", a full
  // lower-case task id, then ".json" and nothing more.
  const std::pair<std::string, bool> cases[] = {
      {"dl_" + task + ".json", true}, {"dl_" + task + ".json.bak", false},
      {"dl_notes.json", false},       {"dl_" + task.substr(1) + ".json", false},
      {task + ".json", false},        {"dl_0B1C2D3E-4F50-4617-8899-AABBCCDDEEFF.json", false},
  };
  for (const auto& [name, removed] : cases) {
    testing::write_text(dir / name, "{}");
    fs::last_write_time(dir / name, now - std::chrono::hours(1));
  }
  // Has a fitting name, so only its time, an hour after the cut-off, keeps it.
  const std::string young = "dl_1b1c2d3e-4f50-4617-8899-aabbccddeeff.json";
  testing::write_text(dir / young, "{}");
  fs::last_write_time(dir / young, now + std::chrono::hours(1));

  EXPECT_EQ(remove_stale_download_states(dir.path(), now), 1u);
  for (const auto& [name, removed] : cases)
    EXPECT_EQ(fs::exists(dir / name), !removed) << name;
  EXPECT_TRUE(fs::exists(dir / young));
  // A missing folder is nothing to clean, not an error.
  EXPECT_EQ(remove_stale_download_states(dir / "missing", now), 0u);
}

}  // namespace
}  // namespace veltrin
