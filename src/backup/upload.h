#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace veltrin {

struct AppContext;
class BackupTask;

inline constexpr std::string_view kBackupProgressEvent = "backup-progress";

// From this size on, a file's second read and its checksum take longer than a thread costs to
// start: they run beside its parts' sending, as they always do for files of several parts, and
// its body comes out of the task's budget.
inline constexpr std::uint64_t kOverlappedFileSize = 1 << 20;

// Why an attempt at a file failed.
struct UploadFailure {
  std::string text;
  // The failure was that no answer came from the backup service or the storage (a step of the
  // upload met OssError::unanswered): they are down or cut off, not refusing this file.
  bool unreachable = false;

  friend bool operator==(const UploadFailure&, const UploadFailure&) = default;
};

// Emits `backup-progress` with the task's current snapshot.
void emit_backup_progress(AppContext& app, const BackupTask& task);

// Uploads file `file_index` of the task as one encrypted stream, one stream record per part of
// one multipart upload. Carries on from the upload id and the parts already recorded, so a later
// attempt sends only what is missing; the state file is saved after every step. The source is
// proven unchanged before the first part, before every part and before completion. On success
// the file is Completed; on failure the record stays as far as it got and the text says why
// ("备份已取消" when the task was cancelled, after its open uploads were aborted;
// kMasterKeyChangedText when the task's record names another key than the task's own).
std::expected<void, UploadFailure> upload_file(AppContext& app, BackupTask& task,
                                               std::size_t file_index,
                                               const std::filesystem::path& absolute_path,
                                               const std::string& object_key,
                                               std::uint64_t chunk_size);

// Aborts, side by side, the multipart upload of every unfinished file that has one, and the task's
// abandoned uploads; failures are only logged. The upload ids stay in the state.
void abort_open_uploads(BackupTask& task);

// Aborts the task's abandoned uploads. Those that went through, or that the service no longer
// holds open, leave the record, which is then saved; the others stay for a later run.
void release_abandoned_uploads(BackupTask& task);

}  // namespace veltrin
