#include "backup/backup_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "backup/backup_state.h"
#include "backup/backup_state_file.h"
#include "backup/backup_task.h"
#include "backup/next_file.h"
#include "backup/progress.h"
#include "backup/source_guard.h"
#include "backup/state_change.h"
#include "backup/upload.h"
#include "context/app_context.h"
#include "notification/backup_failure.h"
#include "oss/oss_error.h"
#include "util/logging.h"
#include "util/stop_wait.h"

namespace veltrin {
namespace {

constexpr log::Logger kLog{"veltrin_lib::backup::upload"};
constexpr log::Logger kCommandLog{"veltrin_lib::commands::backup_cmd"};

// Never reported: the run only stops because the program quits.
constexpr std::string_view kStoppedText = "backup stopped: the program is quitting";

using Result = std::expected<void, std::string>;

std::unexpected<std::string> run_error(std::string_view text) {
  return std::unexpected(std::string(text));
}

std::unexpected<std::string> cancelled(BackupTask& task) {
  abort_open_uploads(task);
  return run_error(kBackupCancelledText);
}

// The open multipart uploads stay as they are: a resume with fresh credentials carries them on.
std::unexpected<std::string> stop_for_expired_credentials(BackupTask& task, std::size_t file_index,
                                                          const std::string& error) {
  task.with_state([&](const BackupState& state) {
    (void)task.checkpoint().settle(state);
    kLog.warn("STS token expired during file upload", {{"file_idx", file_index}, {"error", error}});
  });
  return std::unexpected(std::string(kStsExpiredPrefix) + error);
}

// This many files in a row whose every attempt found the services unreachable end the run: the
// network or the services are down, and every further file would only wait out its attempts.
constexpr int kUnreachableFilesToStop = 2;

// The files not yet sent stay as they are, each with its upload and parts, for the automatic
// retry or a resume; the next run sends them anyway.
std::unexpected<std::string> stop_unreachable(BackupTask& task, const std::string& error) {
  return std::unexpected(task.with_state([&](const BackupState& state) {
    if (auto settled = task.checkpoint().settle(state); !settled) {
      kLog.warn("failed to save backup state",
                {{"task_id", state.task_id}, {"error", settled.error()}});
    }
    kLog.error("backup services unreachable; run stopped",
               {{"task_id", state.task_id}, {"error", error}});
    return summarize_unreachable_stop(state, error);
  }));
}

// The file's upload will not be completed: it is aborted now, so the service stops holding its
// capacity, and a later attempt opens a new one.
void mark_failed(BackupTask& task, std::size_t file_index, const std::string& error) {
  task.with_state([&](BackupState& state) {
    state.files[file_index].status = FileUploadStatus::failed(error);
    restart_file_upload(state, file_index);
    (void)task.checkpoint().record(state, file_record_change(state, file_index));
    (void)task.checkpoint().record(state, totals_change(state));
    kLog.error("file upload failed", {{"file_idx", file_index}, {"error", error}});
  });
  release_abandoned_uploads(task);
}

// Nothing of the file was refused, so nothing of it is given up: it waits with its upload and
// its parts, and is not named as the file being worked on.
void leave_for_later(BackupTask& task, std::size_t file_index) {
  task.with_state([&](BackupState& state) {
    state.files[file_index].status = FileUploadStatus::pending();
    (void)task.checkpoint().record(state, file_record_change(state, file_index));
  });
}

// Carried by every progress from now on, the next attempt's first within two seconds, so that
// the page never reads a run that keeps failing as one that goes well.
void note_attempt_failure(BackupTask& task, std::optional<AttemptFailure> failure) {
  task.with_state([&](const BackupState&) { task.attempt_failure() = std::move(failure); });
}

enum class FileOutcome {
  uploaded,
  failed,       // its last attempt's error says why
  unreachable,  // every attempt found the services unreachable
};

struct AttemptsEnded {
  FileOutcome outcome;
  std::string error;
};

// The error ends the whole run; a file that failed is no reason to stop.
std::expected<AttemptsEnded, std::string> upload_with_attempts(
    AppContext& app, BackupTask& task, std::size_t file_index, const std::stop_token& stop,
    std::optional<PreparedFile> prepared) {
  int unreachable = 0;
  for (int attempt = 1; attempt <= kFileUploadAttempts; ++attempt) {
    // What was prepared serves the first attempt only.
    auto done = attempt_file_upload(app, task, file_index, std::exchange(prepared, std::nullopt));
    if (done) {
      note_attempt_failure(task, std::nullopt);
      return AttemptsEnded{FileOutcome::uploaded, {}};
    }
    UploadFailure failure = std::move(done.error());
    if (is_sts_token_expired(failure.text)) {
      return stop_for_expired_credentials(task, file_index, failure.text);
    }
    if (failure.text == kBackupCancelledText || task.is_cancelled()) return cancelled(task);
    if (stop.stop_requested()) return run_error(kStoppedText);
    if (failure.unreachable) ++unreachable;
    note_attempt_failure(task, AttemptFailure{failure.text, failure.unreachable});
    if (attempt == kFileUploadAttempts || !is_transient_upload_error(failure.text)) {
      const bool none_answered = unreachable == kFileUploadAttempts;
      return AttemptsEnded{none_answered ? FileOutcome::unreachable : FileOutcome::failed,
                           std::move(failure.text)};
    }

    const std::chrono::milliseconds delay(attempt * 1000);
    kLog.warn("transient file upload error; retrying", {{"file_idx", file_index},
                                                        {"attempt", attempt},
                                                        {"max_attempts", kFileUploadAttempts},
                                                        {"delay_ms", delay.count()},
                                                        {"error", failure.text}});
    if (!wait_unless_stopped(stop, delay)) return run_error(kStoppedText);
  }
  // The last attempt always returns above.
  std::unreachable();
}

// Files that failed for good (a name that is not UTF-8) are never sent again, so a state with
// nothing else to retry is of no further use.
bool has_retryable_failure(const BackupState& state) {
  return std::ranges::any_of(state.files, [](const FileUploadState& file) {
    return file.status.is(FileUploadStatus::Kind::failed) && !file.unsupported_name;
  });
}

void remove_finished_state(const BackupTask& task, const BackupState& state) {
  for (const OpenUpload& upload : state.abandoned_uploads) {
    kLog.warn("abandoned file upload left open",
              {{"key", upload.oss_key}, {"upload_id", upload.upload_id}});
  }
  if (auto removed = remove_backup_state(task.state_folder(), state.task_id); !removed) {
    kLog.warn("failed to remove finished backup state",
              {{"task_id", state.task_id}, {"error", removed.error()}});
  }
}

// Held under the lock throughout, so no upload step changes the record in between.
Result final_verdict(BackupTask& task) {
  return task.with_state([&](const BackupState& state) -> Result {
    const auto failed = collect_failed_files(state.files);
    if (failed.empty()) return remove_backup_state(task.state_folder(), state.task_id);
    if (!has_retryable_failure(state)) {
      remove_finished_state(task, state);
    } else if (auto settled = task.checkpoint().settle(state); !settled) {
      kLog.warn("failed to save backup state",
                {{"task_id", state.task_id}, {"error", settled.error()}});
    }
    return std::unexpected(summarize_failed_files(failed));
  });
}

void clean_up_cancelled(BackupTask& task) {
  abort_open_uploads(task);
  const std::string task_id =
      task.with_state([](const BackupState& state) { return state.task_id; });
  if (auto removed = remove_backup_state(task.state_folder(), task_id); !removed) {
    kLog.warn("failed to remove cancelled backup state",
              {{"task_id", task_id}, {"error", removed.error()}});
  }
}

void report(AppContext& app, const std::string& task_id, const BackupTask& task,
            const Result& result, bool is_scheduled, std::string_view expiry_warning) {
  Json progress = progress_to_json(snapshot_progress(task));
  if (result) {
    app.events.emit(
        kBackupCompleteEvent,
        Json{{"taskId", task_id}, {"success", true}, {"progress", std::move(progress)}});
    return;
  }
  const std::string& error = result.error();
  if (error.starts_with(kStsExpiredPrefix)) {
    kCommandLog.warn(expiry_warning, {{"task_id", task_id}, {"error", error}});
    app.events.emit(kBackupStsExpiredEvent, Json{{"taskId", task_id}, {"error", error}});
    return;
  }
  app.events.emit(kBackupCompleteEvent, Json{{"taskId", task_id},
                                             {"success", false},
                                             {"error", error},
                                             {"progress", std::move(progress)}});
  notify_backup_failure(app, task_id, error, is_scheduled);
}

// Snapshots taken while the files go by in turn add up only what changed; once the run is over
// they look at every file again.
class TallyWhileRunning {
 public:
  explicit TallyWhileRunning(BackupTask& task) : task_(task) {}
  TallyWhileRunning(const TallyWhileRunning&) = delete;
  TallyWhileRunning& operator=(const TallyWhileRunning&) = delete;
  ~TallyWhileRunning() {
    task_.with_state([&](const BackupState&) { task_.progress_tally().reset(); });
  }

 private:
  BackupTask& task_;
};

void run_task_body(AppContext& app, const std::string& task_id,
                   const std::shared_ptr<BackupTask>& task, BackupTaskStore& store,
                   bool is_scheduled, std::string_view expiry_warning,
                   const std::stop_token& stop) {
  store.note_run(task_id);
  const Result result = execute_backup(app, *task, stop);
  // Only expired credentials leave the task to its page's own resume; files left unsent by any
  // other end are the automatic retry's, and the page looks for them as soon as it hears of it.
  if (result || !result.error().starts_with(kStsExpiredPrefix)) store.forget_run(task_id);
  // Under the lock, so a cancel either came before (and its aborts are this run's) or finds the
  // run finishing and leaves the uploads kept for the retry alone.
  task->with_state([&](const BackupState&) { task->mark_finishing(); });
  if (result || !stop.stop_requested()) {
    report(app, task_id, *task, result, is_scheduled, expiry_warning);
  }
  store.leave(task_id, task.get());
}

}  // namespace

void run_backup_task(AppContext& app, std::string task_id, std::shared_ptr<BackupTask> task,
                     std::shared_ptr<BackupTaskStore> store, bool is_scheduled,
                     std::stop_token stop) {
  run_task_body(app, task_id, task, *store, is_scheduled,
                "STS token expired during file backup; requesting refresh", stop);
}

void run_resumed_backup_task(AppContext& app, std::string task_id, std::shared_ptr<BackupTask> task,
                             std::shared_ptr<BackupTaskStore> store, std::stop_token stop) {
  run_task_body(app, task_id, task, *store, false,
                "STS token expired during resumed file backup; requesting refresh", stop);
}

std::expected<void, std::string> execute_backup(AppContext& app, BackupTask& task,
                                                std::stop_token stop) {
  Result result = upload_all_files(app, task, stop);
  if (!result && result.error() == kBackupCancelledText) clean_up_cancelled(task);
  return result;
}

std::expected<void, std::string> upload_all_files(AppContext& app, BackupTask& task,
                                                  std::stop_token stop) {
  const std::size_t count =
      task.with_state([](const BackupState& state) { return state.files.size(); });
  // Uploads given up before this run (a retry, a restart under a new key) go first, so their
  // capacity is free for the new ones.
  release_abandoned_uploads(task);
  const TallyWhileRunning tally(task);
  NextFilePreparer preparer(task);
  // Files whose attempts found the services unreachable while later ones got through, with why.
  std::vector<std::pair<std::size_t, std::string>> left_behind;
  int unreachable_in_a_row = 0;
  bool any_answered = false;
  for (std::size_t i = 0; i < count; ++i) {
    if (task.is_cancelled()) return cancelled(task);
    if (stop.stop_requested()) return run_error(kStoppedText);
    const bool settled = task.with_state([&](const BackupState& state) {
      task.progress_tally().move_to(state, i);
      const FileUploadState& file = state.files[i];
      return file.status.is(FileUploadStatus::Kind::completed) || file.unsupported_name;
    });
    if (settled) continue;
    std::optional<PreparedFile> prepared = preparer.take(i);
    preparer.begin_after(i);
    auto ended = upload_with_attempts(app, task, i, stop, std::move(prepared));
    if (!ended) return std::unexpected(std::move(ended.error()));
    if (ended->outcome == FileOutcome::unreachable) {
      leave_for_later(task, i);
      if (++unreachable_in_a_row == kUnreachableFilesToStop)
        return stop_unreachable(task, ended->error);
      left_behind.emplace_back(i, std::move(ended->error));
      continue;
    }
    unreachable_in_a_row = 0;
    any_answered = true;
    if (ended->outcome == FileOutcome::failed) mark_failed(task, i, ended->error);
  }
  // Not a single file got an answer (a run with only one to send): the same outage as above.
  if (!left_behind.empty() && !any_answered)
    return stop_unreachable(task, left_behind.back().second);
  // The services answered again after them: they failed like any other file. The sums kept for
  // the files already passed do not follow such a change.
  if (!left_behind.empty())
    task.with_state([&](const BackupState&) { task.progress_tally().reset(); });
  for (const auto& [index, error] : left_behind)
    mark_failed(task, index, error);
  return final_verdict(task);
}

std::expected<void, UploadFailure> attempt_file_upload(AppContext& app, BackupTask& task,
                                                       std::size_t file_index,
                                                       std::optional<PreparedFile> prepared) {
  struct Source {
    std::filesystem::path path;
    std::string key;
  };
  const std::optional<Source> source = task.with_state([&](BackupState& state) {
    if (file_index >= state.files.size()) return std::optional<Source>();
    FileUploadState& file = state.files[file_index];
    file.status = FileUploadStatus::encrypting();
    return std::optional<Source>(Source{file.absolute_path, file.oss_key});
  });
  if (!source) {
    return std::unexpected(UploadFailure{fmt::format("no file {} in the backup task", file_index)});
  }
  emit_backup_progress(app, task);

  const std::uint64_t chunk_size = task.with_state(
      [&](const BackupState& state) { return state.files[file_index].stream_chunk_size; });
  if (chunk_size == 0) return std::unexpected(UploadFailure{std::string(kLegacyChunkSizeText)});
  return upload_file(app, task, file_index, source->path, source->key, chunk_size,
                     std::move(prepared));
}

}  // namespace veltrin
