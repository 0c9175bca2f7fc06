#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_state.h"
#include "backup/backup_task.h"
#include "util/json.h"

namespace veltrin {

// One moment of a file-backup task as the page sees it.
struct BackupProgress {
  std::string task_id;
  std::uint64_t files_total = 0;
  std::uint64_t files_completed = 0;
  // The first file being encrypted or uploaded; empty when there is none.
  std::string current_file;
  // Percent of parts done of the first uploading file; not clamped.
  double current_file_progress = 0.0;
  double overall_progress = 0.0;
  // Includes a share of each uploading file by its parts done; never above total_bytes.
  std::uint64_t uploaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint32_t parts_total = 0;
  // "uploading", "completed" or "cancelled".
  std::string status;
  // Why the latest attempt at a file failed while the run goes on; empty once one went through.
  std::string attempt_error;
  // That attempt found the backup service or the storage unreachable.
  bool service_unreachable = false;
  // Bytes of the completed files alone: what a record of the run so far holds.
  std::uint64_t completed_bytes = 0;

  friend bool operator==(const BackupProgress&, const BackupProgress&) = default;
};

// Taken under the task's state lock, so it shows one consistent moment.
BackupProgress snapshot_progress(const BackupTask& task);

// snake_case keys in field order; the percentages always as floating-point numbers.
// "attempt_error", "service_unreachable" and "completed_bytes" come after the others, which stay
// as they were.
Json progress_to_json(const BackupProgress& progress);

struct FailedFile {
  std::string relative_path;
  std::string message;

  friend bool operator==(const FailedFile&, const FailedFile&) = default;
};

// The failed files in task order, copied so the state lock can go before they are used.
std::vector<FailedFile> collect_failed_files(std::span<const FileUploadState> files);

// "N 个文件上传失败：a（reason）；b（reason）", at most eight named, then "另有 M 个文件"; each
// path cut to kEchoChars characters.
std::string summarize_failed_files(std::span<const FailedFile> failed);

// The end of a run that found the backup service or the storage unreachable: what is uploaded,
// how many files wait for the next run or the automatic retry (not those that failed for good),
// and the last error.
std::string summarize_unreachable_stop(const BackupState& state, std::string_view error);

// False for failures a new attempt cannot cure: the source could not be read or encrypted, or
// the backup was cancelled. Everything else (the network, the service) is worth another try.
bool is_transient_upload_error(std::string_view message);

// Multipart uploads still open on unfinished files, to abort when a task is cancelled.
std::vector<OpenUpload> collect_open_uploads(std::span<const FileUploadState> files);
// Those and the task's abandoned uploads: everything a cancelled task leaves to abort.
std::vector<OpenUpload> collect_uploads_to_abort(const BackupState& state);

// The recorded tag of one part; empty when the part has none.
std::string part_etag(const FileUploadState& file, std::uint32_t part_number);

}  // namespace veltrin
