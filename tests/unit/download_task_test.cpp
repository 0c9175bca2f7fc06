/*
 * Checks the in-memory side of a download: the totals and target paths a new job starts with, and
 * the progress snapshot computed from its files. Tests build a job from a list of sizes, change
 * statuses and byte counts under with_task, and compare the snapshot's figures. No record is saved
 * and no file is fetched.
 */
#include "download/download_task.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace veltrin {
namespace {

// Files are named f0.txt, f1.txt and so on, so an index in a test tells which file a snapshot
// names.
std::shared_ptr<DownloadJob> job_of(const std::vector<std::uint64_t>& sizes,
                                    const std::filesystem::path& folder = "/nonexistent") {
  std::vector<DownloadFileItem> items;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    items.push_back({"b1", "f" + std::to_string(i) + ".txt", "p/f.enc", sizes[i]});
  }
  return new_download_job("t1", nullptr, SecretBytes(32), folder, "/restore", items);
}

using Kind = DownloadStatus::Kind;

void set_status(DownloadJob& job, std::size_t i, DownloadStatus status) {
  job.with_task([&](DownloadTask& t) { set_download_status(t, i, std::move(status)); });
}

TEST(DownloadTask, NewJobTotalsAndTargets) {
  auto job = job_of({10, 0, 5});
  const auto p = download_progress_snapshot(*job);
  EXPECT_EQ(p.total_bytes, 15u);
  EXPECT_EQ(p.completed_bytes, 0u);
  EXPECT_EQ(p.status, "downloading");
  job->with_task([](const DownloadTask& t) { EXPECT_EQ(t.files[1].dest_path, "/restore/f1.txt"); });
  // A trailing slash is not doubled, and an empty folder adds no leading slash.
  EXPECT_EQ(join_dest_path("/restore/", "sub/a.txt"), "/restore/sub/a.txt");
  EXPECT_EQ(join_dest_path("", "a.txt"), "a.txt");
}

TEST(DownloadTask, SnapshotFollowsTheFiles) {
  auto job = job_of({200, 0, 50});
  set_status(*job, 0, {Kind::completed, {}});
  set_status(*job, 1, DownloadStatus::failed("x"));
  set_status(*job, 2, {Kind::downloading, {}});
  // Overall progress is 200 of 250 bytes, or 80%: the 25 bytes of the unfinished file count only
  // towards its own 25 of 50, or 50%.
  job->with_task([](DownloadTask& t) {
    t.completed_bytes = 200;
    t.files[2].downloaded_bytes = 25;
  });
  auto p = download_progress_snapshot(*job);
  EXPECT_EQ(p.files_completed, 1u);
  EXPECT_EQ(p.current_file, "f2.txt");
  EXPECT_DOUBLE_EQ(p.current_file_progress, 50.0);
  EXPECT_DOUBLE_EQ(p.overall_progress, 80.0);
  EXPECT_EQ(p.status, "downloading");

  // A file being decrypted is named but adds no progress of its own; a size of 0 gives 0.
  set_status(*job, 2, {Kind::decrypting, {}});
  p = download_progress_snapshot(*job);
  EXPECT_EQ(p.current_file, "f2.txt");
  EXPECT_DOUBLE_EQ(p.current_file_progress, 0.0);

  // A cancel request shows in the status at once, even with a file still being decrypted.
  job->request_cancel();
  EXPECT_EQ(download_progress_snapshot(*job).status, "cancelled");
  EXPECT_EQ(to_json(download_progress_snapshot(*job)).begin().key(), "task_id");
}

TEST(DownloadTask, EmptyTaskReadsCompleted) {
  auto job = job_of({});
  // With no files there is nothing left to do, yet the total of 0 bytes gives a progress of 0, not
  // 100.
  const auto p = download_progress_snapshot(*job);
  EXPECT_EQ(p.status, "completed");
  EXPECT_DOUBLE_EQ(p.overall_progress, 0.0);
}

TEST(DownloadTask, CountsOnlyCompletedFiles) {
  auto job = job_of({1, 1, 1, 1});
  set_status(*job, 0, {Kind::completed, {}});
  set_status(*job, 1, DownloadStatus::failed("e"));
  set_status(*job, 2, {Kind::completed, {}});
  job->with_task([](const DownloadTask& t) { EXPECT_EQ(count_completed_downloads(t), 2u); });
}

}  // namespace
}  // namespace veltrin
