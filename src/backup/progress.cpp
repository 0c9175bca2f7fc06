/*
 * Turns a task's state into what is shown and reported: a progress snapshot and its JSON,
 * summaries of failed files, and lists of uploads still open. snapshot_progress gets its sums from
 * the task's running tally, or by going through the state when the tally has none, and progress_of
 * derives the figures from them. The remaining functions read the file records directly and change
 * nothing.
 */
#include "backup/progress.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <limits>

#include "backup/key_check.h"
#include "backup/progress_tally.h"
#include "util/echo.h"
#include "util/percent.h"

namespace veltrin {
namespace {

using Kind = FileUploadStatus::Kind;

// Failures beyond this many are given as a count, which bounds the length of the message.
constexpr std::size_t kNamedFailures = 8;

double percent_done(const FileUploadState& file) {
  // With no parts known yet the division would be 0/0, which is not a number. Otherwise 3 parts
  // done of 4 give 75.0.
  if (file.parts_total == 0) return 0.0;
  return static_cast<double>(file.parts_done.size()) / static_cast<double>(file.parts_total) *
         100.0;
}

// What the record's bytes stand for: the completed files and a share of each uploading one by
// its parts done, never above the total.
std::uint64_t uploaded_estimate(const BackupState& state, std::uint64_t completed,
                                const ProgressSums& sums) {
  const unsigned __int128 total = completed + sums.in_flight_bytes;
  return static_cast<std::uint64_t>(std::min<unsigned __int128>(total, state.total_bytes));
}

// Bytes completed ahead of their turn are taken off once so that they are not counted twice; the
// min keeps the unsigned subtraction from wrapping below 0. With 700 recorded, 200 of them ahead,
// and 250 in flight, completed is 500 and the estimate 750, given a total of at least that.
BackupProgress progress_of(const BackupState& state, const ProgressSums& sums, bool cancelled) {
  // The bytes of files completed ahead of their turn are in the record's sum and in the estimate.
  const std::uint64_t completed =
      state.uploaded_bytes - std::min(state.uploaded_bytes, sums.completed_ahead_bytes);
  BackupProgress p;
  p.task_id = state.task_id;
  p.files_total = state.files.size();
  p.files_completed = sums.files_completed;
  // The name and the percentage come from separate indexes, and each field keeps its default when
  // its index is unset.
  if (sums.first_active) p.current_file = state.files[*sums.first_active].relative_path;
  if (sums.first_uploading)
    p.current_file_progress = percent_done(state.files[*sums.first_uploading]);
  p.uploaded_bytes = uploaded_estimate(state, completed, sums);
  p.total_bytes = state.total_bytes;
  p.overall_progress = percent(p.uploaded_bytes, p.total_bytes);
  p.parts_total = sums.parts_total;
  p.completed_bytes = std::min(completed, state.total_bytes);
  // Cancellation wins even when every file is done. A task without files counts as completed,
  // since 0 equals 0.
  p.status = cancelled                            ? "cancelled"
             : p.files_completed == p.files_total ? "completed"
                                                  : "uploading";
  return p;
}

}  // namespace

BackupProgress snapshot_progress(const BackupTask& task) {
  // Sums, cancellation and the attempt's failure are all read inside one with_state call, so the
  // snapshot is built from a single view of the state.
  return task.with_state([&](const BackupState& state) {
    const std::optional<ProgressSums> kept = task.progress_tally().sums(state);
    BackupProgress p = progress_of(state, kept ? *kept : sum_progress(state), task.is_cancelled());
    if (const auto& failed = task.attempt_failure()) {
      p.attempt_error = failed->error;
      p.service_unreachable = failed->unreachable;
    }
    return p;
  });
}

// A double goes out as a JSON float (50.0, not 50); a value that is not finite as null.
Json progress_to_json(const BackupProgress& p) {
  // The keys are what readers of the JSON look up, so renaming one here breaks them even if the
  // struct field keeps its name.
  return Json{{"task_id", p.task_id},
              {"files_total", p.files_total},
              {"files_completed", p.files_completed},
              {"current_file", p.current_file},
              {"current_file_progress", p.current_file_progress},
              {"overall_progress", p.overall_progress},
              {"uploaded_bytes", p.uploaded_bytes},
              {"total_bytes", p.total_bytes},
              {"parts_total", p.parts_total},
              {"status", p.status},
              {"attempt_error", p.attempt_error},
              {"service_unreachable", p.service_unreachable},
              {"completed_bytes", p.completed_bytes}};
}

std::vector<FailedFile> collect_failed_files(std::span<const FileUploadState> files) {
  std::vector<FailedFile> failed;
  for (const FileUploadState& file : files) {
    // Files come out in the state's order, which also decides the ones summarize_failed_files
    // names.
    if (file.status.is(Kind::failed)) failed.push_back({file.relative_path, file.status.message});
  }
  return failed;
}

std::string summarize_failed_files(std::span<const FailedFile> failed) {
  std::vector<std::string> items;
  // first() needs a count within the span, hence the min for short lists.
  for (const FailedFile& f : failed.first(std::min(failed.size(), kNamedFailures))) {
    items.push_back(fmt::format("{}（{}）", echo_text(f.relative_path), f.message));
  }
  // With 10 failures, 8 are named and a last item stands for the other 2, while the count at the
  // head of the message is still 10.
  if (failed.size() > kNamedFailures) {
    items.push_back(fmt::format("另有 {} 个文件", failed.size() - kNamedFailures));
  }
  return fmt::format("{} 个文件上传失败：{}", failed.size(), fmt::join(items, "；"));
}

std::string summarize_unreachable_stop(const BackupState& state, std::string_view error) {
  // Files that failed for good (a name that is not UTF-8, a key too long) are never sent again.
  const auto waiting = std::ranges::count_if(state.files, [](const FileUploadState& file) {
    // Counts failed files as well as untouched ones, as long as their name can be sent. Of 10
    // files with 6 completed and 1 unsupported, the message says 6/10 uploaded and 3 waiting.
    return !file.status.is(Kind::completed) && !file.unsupported_name;
  });
  return fmt::format(
      "无法连接备份服务或存储服务，备份已中止（已上传 {}/{} 个文件）。"
      "未上传的 {} 个文件将在下次备份或自动重试时继续上传，请检查网络连接。"
      "错误：{}",
      count_completed_files(state), state.files.size(), waiting, error);
}

// An error counts as transient unless it contains one of the listed texts, so a new permanent
// error has to be added here.
bool is_transient_upload_error(std::string_view message) {
  // These must match the wording used where the errors are made, such as the messages in
  // part_sealing.cpp. They are searched for anywhere in the message, because a cause may follow or
  // other text may come before.
  static constexpr std::array<std::string_view, 6> kFinal = {"读取文件失败", "定位文件失败",
                                                             "加密文件失败", "初始化流式加密失败",
                                                             "备份已取消",   kMasterKeyChangedText};
  return std::ranges::none_of(
      kFinal, [&](std::string_view text) { return message.find(text) != std::string_view::npos; });
}

std::vector<OpenUpload> collect_open_uploads(std::span<const FileUploadState> files) {
  std::vector<OpenUpload> open;
  for (const FileUploadState& file : files) {
    // A completed file is passed over even if its record still has an upload id.
    if (!file.status.is(Kind::completed) && file.upload_id) {
      open.push_back({file.oss_key, *file.upload_id});
    }
  }
  return open;
}

// Joins the uploads that files still hold with those the state lists as abandoned, which no longer
// show up in the file records.
std::vector<OpenUpload> collect_uploads_to_abort(const BackupState& state) {
  std::vector<OpenUpload> all = collect_open_uploads(state.files);
  all.insert(all.end(), state.abandoned_uploads.begin(), state.abandoned_uploads.end());
  return all;
}

std::string part_etag(const FileUploadState& file, std::uint32_t part_number) {
  // Uses find because operator[] would add an empty entry for a missing part, and
  // parts_done.size() is counted as progress.
  const auto it = file.parts_done.find(part_number);
  return it == file.parts_done.end() ? std::string() : it->second;
}

}  // namespace veltrin
