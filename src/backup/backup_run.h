#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "backup/upload.h"

namespace veltrin {

struct AppContext;
class BackupTask;
class BackupTaskStore;

inline constexpr std::string_view kBackupCompleteEvent = "backup-complete";
inline constexpr std::string_view kBackupStsExpiredEvent = "backup-sts-expired";
// Put straight in front of the upload error when the storage credentials ran out.
inline constexpr std::string_view kStsExpiredPrefix = "STS_EXPIRED:";
inline constexpr std::string_view kLegacyChunkSizeText = "旧续传任务不支持容量预留，请重新创建备份";
inline constexpr int kFileUploadAttempts = 3;

// The body of a started file backup, run by `app.runtime.spawn` on its own thread: uploads the
// files, reports the outcome (`backup-complete`, or `backup-sts-expired` only, plus the failure
// notification of a failed run) and last removes its own entry from `store`. From its report on
// it is only finishing: the retry listing takes it for ended and a resume waits for it to leave,
// for the page answers the report at once. A stop requested
// through `stop` (the program quits) ends it without a report; its state file stays for a
// resume.
void run_backup_task(AppContext& app, std::string task_id, std::shared_ptr<BackupTask> task,
                     std::shared_ptr<BackupTaskStore> store, bool is_scheduled,
                     std::stop_token stop);
// The same for a resumed task, whose failure is never reported as a scheduled one.
void run_resumed_backup_task(AppContext& app, std::string task_id, std::shared_ptr<BackupTask> task,
                             std::shared_ptr<BackupTaskStore> store, std::stop_token stop);

// The file loop; for a cancelled run ("备份已取消") also the clean-up: the open uploads aborted
// and the state file deleted.
std::expected<void, std::string> execute_backup(AppContext& app, BackupTask& task,
                                                std::stop_token stop);
// Every file not yet Completed, a few in flight together and taken in order, with up to three
// attempts each (waits of 1 s and 2 s after transient failures); a file whose attempts are used
// up becomes Failed, its upload is aborted, and the others go on. The record, the progress and
// the decisions below follow the files in their order, whichever ends first: a file completed
// ahead of an earlier one counts only once the earlier ones are done. Files with an unsupported
// name are never attempted; abandoned uploads are aborted first. Ends early on expired
// credentials ("STS_EXPIRED:…"), a cancel, a stop, and when two files in a row, or the only file
// attempted, found the backup service or the storage unreachable at every attempt
// (summarize_unreachable_stop; the state file kept, the unsent files as they stand); the files then
// in flight end their attempt and keep what they recorded. The verdict: the failure summary when
// files failed (the state file kept while a failed file can be retried), else the state file is
// deleted. Every failed attempt shows in the progress until one of that file goes through, or one
// of another once its attempts are over.
std::expected<void, std::string> upload_all_files(AppContext& app, BackupTask& task,
                                                  std::stop_token stop);
// One attempt at one file: marks it Encrypting, emits `backup-progress` and uploads it.
std::expected<void, UploadFailure> attempt_file_upload(AppContext& app, BackupTask& task,
                                                       std::size_t file_index);

}  // namespace veltrin
