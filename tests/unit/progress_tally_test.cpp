#include "backup/progress_tally.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace veltrin {
namespace {

using Status = FileUploadStatus;

FileUploadState file_with(Status status, std::uint64_t size, std::uint32_t parts_total,
                          std::uint32_t parts_done) {
  FileUploadState file;
  file.status = std::move(status);
  file.original_size = size;
  file.parts_total = parts_total;
  for (std::uint32_t n = 1; n <= parts_done; ++n)
    file.parts_done[n] = "etag" + std::to_string(n);
  return file;
}

// A resumed task: files completed, failed or left uploading by the run before, and new ones.
BackupState resumed_task() {
  BackupState state;
  state.files = {
      file_with(Status::completed(), 100, 1, 1),      file_with(Status::pending(), 7, 0, 0),
      file_with(Status::uploading(), 900, 9, 4),      file_with(Status::failed("x"), 50, 2, 1),
      file_with(Status::completed(), 30, 1, 1),       file_with(Status::pending(), 4000, 0, 0),
      file_with(Status::uploading(), 1u << 30, 3, 2), file_with(Status::pending(), 1, 0, 0),
  };
  return state;
}

TEST(ProgressTally, AddsUpWhatAFullLookAddsUpAtEveryStepOfARun) {
  BackupState state = resumed_task();
  ProgressTally tally;
  EXPECT_EQ(tally.sums(state), std::nullopt);
  auto same_as_full_look = [&](const char* step, std::size_t index) {
    SCOPED_TRACE(std::string(step) + " at file " + std::to_string(index));
    const auto kept = tally.sums(state);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, sum_progress(state));
  };
  // The run takes the unfinished files in turn and skips the completed ones, as the task body
  // does; each one goes through the statuses of one upload, failing once.
  for (std::size_t i = 0; i < state.files.size(); ++i) {
    tally.move_to(state, i);
    same_as_full_look("reached", i);
    FileUploadState& file = state.files[i];
    if (file.status.is(Status::Kind::completed)) continue;
    file.status = Status::encrypting();
    same_as_full_look("encrypting", i);
    file.status = Status::uploading();
    file.parts_total = 3;
    file.parts_done.clear();
    same_as_full_look("uploading", i);
    file.parts_done[1] = "a";
    same_as_full_look("one part", i);
    if (i == 5) {
      file.status = Status::failed("分片 2 上传失败");
      same_as_full_look("failed", i);
      continue;
    }
    file.parts_done[2] = "b";
    file.parts_done[3] = "c";
    file.status = Status::completed();
    state.uploaded_bytes += file.original_size;
    same_as_full_look("completed", i);
  }
  tally.reset();
  EXPECT_EQ(tally.sums(state), std::nullopt);
}

// Files in flight together: one completed behind an earlier one still going counts only once
// that one is done, and shows meanwhile as uploading with every part sent.
TEST(ProgressTally, AFileCompletedAheadOfItsTurnCountsOnceTheEarlierOnesAreDone) {
  BackupState state = resumed_task();
  ProgressTally tally;
  for (const std::size_t i : {1u, 2u, 3u})
    tally.enter(state, i);
  state.files[1].status = Status::uploading();
  state.files[1].parts_total = 4;
  state.files[2].status = Status::completed();
  state.files[2].parts_done = {{1, "a"}, {2, "b"}, {3, "c"}};
  state.files[2].parts_total = 3;
  state.uploaded_bytes += state.files[2].original_size;

  ProgressSums shown = sum_progress(state);
  --shown.files_completed;
  shown.first_active = 1;
  shown.first_uploading = 1;
  shown.in_flight_bytes += 900;
  shown.completed_ahead_bytes = 900;
  EXPECT_EQ(tally.sums(state), shown);

  state.files[1].status = Status::failed("x");
  EXPECT_TRUE(tally.leave(state, 1)) << "file 2 is counted from now on";
  EXPECT_EQ(tally.sums(state), sum_progress(state));
  EXPECT_FALSE(tally.leave(state, 2));
  EXPECT_FALSE(tally.in_window(2));
  EXPECT_TRUE(tally.in_window(3));
  tally.enter(state, 6);
  EXPECT_EQ(tally.sums(state), sum_progress(state));
}

TEST(ProgressTally, AStepBackStartsTheSumsAgain) {
  BackupState state = resumed_task();
  ProgressTally tally;
  tally.move_to(state, 5);
  state.files[5].status = Status::encrypting();
  tally.move_to(state, 2);
  state.files[2].status = Status::completed();
  EXPECT_EQ(tally.sums(state), sum_progress(state));
}

}  // namespace
}  // namespace veltrin
