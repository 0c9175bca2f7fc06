#include "backup/progress.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <limits>

#include "backup/key_check.h"
#include "util/percent.h"

namespace veltrin {
namespace {

using Kind = FileUploadStatus::Kind;

constexpr std::size_t kNamedFailures = 8;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The part of an uploading file's bytes its finished parts stand for.
std::uint64_t in_flight_share(const FileUploadState& file) {
  if (!file.status.is(Kind::uploading) || file.parts_total == 0) return 0;
  const unsigned __int128 share = static_cast<unsigned __int128>(file.original_size) *
                                  file.parts_done.size() / file.parts_total;
  return share > file.original_size ? file.original_size : static_cast<std::uint64_t>(share);
}

std::uint64_t uploaded_estimate(const BackupState& state) {
  std::uint64_t total = state.uploaded_bytes;
  for (const FileUploadState& file : state.files)
    total = saturating_add(total, in_flight_share(file));
  return std::min(total, state.total_bytes);
}

std::string current_file(const BackupState& state) {
  const auto it = std::ranges::find_if(state.files, [](const FileUploadState& f) {
    return f.status.is(Kind::encrypting) || f.status.is(Kind::uploading);
  });
  return it == state.files.end() ? std::string() : it->relative_path;
}

double current_file_progress(const BackupState& state) {
  const auto it = std::ranges::find_if(
      state.files, [](const FileUploadState& f) { return f.status.is(Kind::uploading); });
  if (it == state.files.end() || it->parts_total == 0) return 0.0;
  return static_cast<double>(it->parts_done.size()) / static_cast<double>(it->parts_total) * 100.0;
}

BackupProgress progress_of(const BackupState& state, bool cancelled) {
  BackupProgress p;
  p.task_id = state.task_id;
  p.files_total = state.files.size();
  p.files_completed = count_completed_files(state);
  p.current_file = current_file(state);
  p.current_file_progress = current_file_progress(state);
  p.uploaded_bytes = uploaded_estimate(state);
  p.total_bytes = state.total_bytes;
  p.overall_progress = percent(p.uploaded_bytes, p.total_bytes);
  p.parts_total = sum_parts_total(state);
  p.status = cancelled                            ? "cancelled"
             : p.files_completed == p.files_total ? "completed"
                                                  : "uploading";
  return p;
}

}  // namespace

BackupProgress snapshot_progress(const BackupTask& task) {
  return task.with_state(
      [&](const BackupState& state) { return progress_of(state, task.is_cancelled()); });
}

// A double goes out as a JSON float (50.0, not 50); a value that is not finite as null.
Json progress_to_json(const BackupProgress& p) {
  return Json{{"task_id", p.task_id},
              {"files_total", p.files_total},
              {"files_completed", p.files_completed},
              {"current_file", p.current_file},
              {"current_file_progress", p.current_file_progress},
              {"overall_progress", p.overall_progress},
              {"uploaded_bytes", p.uploaded_bytes},
              {"total_bytes", p.total_bytes},
              {"parts_total", p.parts_total},
              {"status", p.status}};
}

std::vector<FailedFile> collect_failed_files(std::span<const FileUploadState> files) {
  std::vector<FailedFile> failed;
  for (const FileUploadState& file : files) {
    if (file.status.is(Kind::failed)) failed.push_back({file.relative_path, file.status.message});
  }
  return failed;
}

std::string summarize_failed_files(std::span<const FailedFile> failed) {
  std::vector<std::string> items;
  for (const FailedFile& f : failed.first(std::min(failed.size(), kNamedFailures))) {
    items.push_back(fmt::format("{}（{}）", f.relative_path, f.message));
  }
  if (failed.size() > kNamedFailures) {
    items.push_back(fmt::format("另有 {} 个文件", failed.size() - kNamedFailures));
  }
  return fmt::format("{} 个文件上传失败：{}", failed.size(), fmt::join(items, "；"));
}

bool is_transient_upload_error(std::string_view message) {
  static constexpr std::array<std::string_view, 6> kFinal = {"读取文件失败", "定位文件失败",
                                                             "加密文件失败", "初始化流式加密失败",
                                                             "备份已取消",   kMasterKeyChangedText};
  return std::ranges::none_of(
      kFinal, [&](std::string_view text) { return message.find(text) != std::string_view::npos; });
}

std::vector<OpenUpload> collect_open_uploads(std::span<const FileUploadState> files) {
  std::vector<OpenUpload> open;
  for (const FileUploadState& file : files) {
    if (!file.status.is(Kind::completed) && file.upload_id) {
      open.push_back({file.oss_key, *file.upload_id});
    }
  }
  return open;
}

std::vector<OpenUpload> collect_uploads_to_abort(const BackupState& state) {
  std::vector<OpenUpload> all = collect_open_uploads(state.files);
  all.insert(all.end(), state.abandoned_uploads.begin(), state.abandoned_uploads.end());
  return all;
}

std::string part_etag(const FileUploadState& file, std::uint32_t part_number) {
  const auto it = file.parts_done.find(part_number);
  return it == file.parts_done.end() ? std::string() : it->second;
}

}  // namespace veltrin
