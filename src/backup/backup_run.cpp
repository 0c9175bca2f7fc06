#include "backup/backup_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "backup/backup_state.h"
#include "backup/backup_state_file.h"
#include "backup/backup_task.h"
#include "backup/file_window.h"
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

// The open uploads are aborted once the run has ended (clean_up_cancelled).
std::unexpected<std::string> cancelled() {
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

// Files of one task in flight together: each waits on its own round trips (init, the part's
// authorisation, the PUT, the completion), so many small ones at once keep the network busy.
constexpr std::size_t kFilesInFlight = 16;
// A file whose upload overlaps its reads and holds its body in the budget counts twice, so that
// no more than eight such files are in flight.
constexpr std::size_t kOverlappedFileWeight = 2;
// How far the files in flight may get ahead of the earliest one not finished.
constexpr std::size_t kFilesAheadOfTurn = 4 * kFilesInFlight;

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
void note_attempt_failure(BackupTask& task, std::size_t file_index, UploadFailure failure) {
  task.with_state([&](const BackupState&) {
    task.attempt_failure() =
        AttemptFailure{std::move(failure.text), failure.unreachable, file_index};
  });
}

// The failure stays while the file that met it still has attempts going.
void note_attempt_success(BackupTask& task, std::size_t file_index) {
  task.with_state([&](const BackupState&) {
    auto& noted = task.attempt_failure();
    if (noted && noted->file_index != file_index &&
        task.progress_tally().in_window(noted->file_index))
      return;
    noted.reset();
  });
}

enum class FileOutcome {
  uploaded,
  failed,       // its last attempt's error says why
  unreachable,  // every attempt found the services unreachable
  // These end the run.
  expired,    // the storage credentials ran out
  cancelled,  // the task was cancelled
  halted,     // the program quits, or the run ended for another file
};

struct AttemptsEnded {
  FileOutcome outcome;
  std::string error;
  bool attempted = true;  // false: the run ended before the file's first attempt
};

// `halt` ends the waits between attempts and keeps further attempts from starting.
AttemptsEnded upload_with_attempts(AppContext& app, BackupTask& task, std::size_t file_index,
                                   const std::stop_token& halt) {
  if (halt.stop_requested()) return {FileOutcome::halted, {}, false};
  int unreachable = 0;
  for (int attempt = 1; attempt <= kFileUploadAttempts; ++attempt) {
    auto done = attempt_file_upload(app, task, file_index);
    if (done) {
      note_attempt_success(task, file_index);
      return {FileOutcome::uploaded, {}};
    }
    UploadFailure failure = std::move(done.error());
    if (is_sts_token_expired(failure.text)) return {FileOutcome::expired, std::move(failure.text)};
    if (failure.text == kBackupCancelledText || task.is_cancelled())
      return {FileOutcome::cancelled, {}};
    if (halt.stop_requested()) return {FileOutcome::halted, {}};
    if (failure.unreachable) ++unreachable;
    note_attempt_failure(task, file_index, failure);
    if (attempt == kFileUploadAttempts || !is_transient_upload_error(failure.text)) {
      const bool none_answered = unreachable == kFileUploadAttempts;
      return {none_answered ? FileOutcome::unreachable : FileOutcome::failed,
              std::move(failure.text)};
    }

    const std::chrono::milliseconds delay(attempt * 1000);
    kLog.warn("transient file upload error; retrying", {{"file_idx", file_index},
                                                        {"attempt", attempt},
                                                        {"max_attempts", kFileUploadAttempts},
                                                        {"delay_ms", delay.count()},
                                                        {"error", failure.text}});
    if (!wait_unless_stopped(halt, delay)) return {FileOutcome::halted, {}};
  }
  // The last attempt always returns above.
  std::unreachable();
}

bool ends_run(FileOutcome outcome) {
  return outcome == FileOutcome::expired || outcome == FileOutcome::cancelled ||
         outcome == FileOutcome::halted;
}

// Which end of the run wins when files in flight meet different ones.
int end_rank(FileOutcome outcome) {
  switch (outcome) {
    case FileOutcome::expired:
      return 3;
    case FileOutcome::cancelled:
      return 2;
    case FileOutcome::halted:
      return 1;
    default:
      return 0;
  }
}

struct RunEnd {
  FileOutcome outcome;
  std::size_t file_index;
  std::string error;
};

// What the files' outcomes mean for the run, taken in file order whatever order they ended in, so
// that the record, the progress and the rule of two unreachable files in a row see the files as
// they stand in the task.
class FilesInOrder {
 public:
  FilesInOrder(AppContext& app, BackupTask& task, std::stop_source& halt)
      : app_(app), task_(task), halt_(halt) {}

  // File `index` is in flight from now; it was `before` until then.
  void entered(std::size_t index, FileUploadStatus before) {
    before_.emplace(index, std::move(before));
  }

  void settle(std::pair<std::size_t, AttemptsEnded>& ended) {
    auto& [index, result] = ended;
    const auto before = before_.extract(index);
    if (!result.attempted && before) put_back(index, std::move(before.mapped()));
    if (end_) {
      after_end(index, result);
    } else if (ends_run(result.outcome)) {
      end_run(index, std::move(result));
    } else if (result.outcome == FileOutcome::unreachable) {
      leave_for_later(task_, index);
      if (++unreachable_in_a_row_ == kUnreachableFilesToStop) {
        end_run(index, std::move(result));
      } else {
        left_behind_.emplace_back(index, std::move(result.error));
      }
    } else {
      unreachable_in_a_row_ = 0;
      any_answered_ = true;
      if (result.outcome == FileOutcome::failed) mark_failed(task_, index, result.error);
    }
    const bool revealed = task_.with_state(
        [&](const BackupState& state) { return task_.progress_tally().leave(state, index); });
    if (revealed) emit_backup_progress(app_, task_);
  }

  void end_run(std::size_t index, AttemptsEnded result) {
    end_ = RunEnd{result.outcome, index, std::move(result.error)};
    halt_.request_stop();
  }

  const std::optional<RunEnd>& end() const { return end_; }
  bool any_answered() const { return any_answered_; }
  const std::vector<std::pair<std::size_t, std::string>>& left_behind() const {
    return left_behind_;
  }

 private:
  // A file in flight when the run ended keeps what it reached; after an outage it waits like the
  // files not yet sent.
  void after_end(std::size_t index, AttemptsEnded& result) {
    if (end_->outcome == FileOutcome::unreachable && result.attempted &&
        result.outcome != FileOutcome::uploaded && result.outcome != FileOutcome::expired)
      leave_for_later(task_, index);
    // A file halted by the end is no end of its own.
    if (result.outcome != FileOutcome::halted && end_rank(result.outcome) > end_rank(end_->outcome))
      end_ = RunEnd{result.outcome, index, std::move(result.error)};
  }

  // Its turn never came: it stays as it was before the run.
  void put_back(std::size_t index, FileUploadStatus before) {
    task_.with_state([&](BackupState& state) {
      state.files[index].status = std::move(before);
      (void)task_.checkpoint().record(state, file_record_change(state, index));
    });
  }

  AppContext& app_;
  BackupTask& task_;
  std::stop_source& halt_;
  std::map<std::size_t, FileUploadStatus> before_;  // of the files in flight
  std::optional<RunEnd> end_;
  int unreachable_in_a_row_ = 0;
  bool any_answered_ = false;
  // Files whose attempts found the services unreachable while later ones got through, with why.
  std::vector<std::pair<std::size_t, std::string>> left_behind_;
};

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
  std::stop_source halt;
  const std::stop_callback quit(stop, [&halt] { halt.request_stop(); });
  FilesInOrder order(app, task, halt);
  {
    FileWindow<AttemptsEnded> window(kFilesInFlight, kFilesAheadOfTurn, [&](std::size_t index) {
      AttemptsEnded ended = upload_with_attempts(app, task, index, halt.get_token());
      if (ends_run(ended.outcome)) halt.request_stop();
      return ended;
    });
    for (std::size_t i = 0; i < count && !halt.stop_requested(); ++i) {
      if (task.is_cancelled()) {
        order.end_run(i, {FileOutcome::cancelled, {}});
        break;
      }
      std::size_t weight = 1;
      const bool settled = task.with_state([&](const BackupState& state) {
        const FileUploadState& file = state.files[i];
        if (file.original_size >= kOverlappedFileSize) weight = kOverlappedFileWeight;
        return file.status.is(FileUploadStatus::Kind::completed) || file.unsupported_name;
      });
      if (settled) continue;
      while (auto ended = window.wait_for_room(weight))
        order.settle(*ended);
      if (halt.stop_requested()) break;
      // Being worked on from now, so that the page's current file follows the files' order
      // whichever thread takes its attempt up first.
      order.entered(i, task.with_state([&](BackupState& state) {
        task.progress_tally().enter(state, i);
        return std::exchange(state.files[i].status, FileUploadStatus::encrypting());
      }));
      window.start(i, weight);
    }
    while (auto ended = window.next_ended())
      order.settle(*ended);
  }
  if (const auto& end = order.end()) {
    switch (end->outcome) {
      case FileOutcome::expired:
        return stop_for_expired_credentials(task, end->file_index, end->error);
      case FileOutcome::cancelled:
        return cancelled();
      case FileOutcome::unreachable:
        return stop_unreachable(task, end->error);
      default:
        return run_error(kStoppedText);
    }
  }
  if (stop.stop_requested()) return run_error(kStoppedText);
  // Not a single file got an answer (a run with only one to send): the same outage as above.
  if (!order.left_behind().empty() && !order.any_answered())
    return stop_unreachable(task, order.left_behind().back().second);
  // The services answered again after them: they failed like any other file. The sums kept for
  // the files already passed do not follow such a change.
  if (!order.left_behind().empty())
    task.with_state([&](const BackupState&) { task.progress_tally().reset(); });
  for (const auto& [index, error] : order.left_behind())
    mark_failed(task, index, error);
  return final_verdict(task);
}

std::expected<void, UploadFailure> attempt_file_upload(AppContext& app, BackupTask& task,
                                                       std::size_t file_index) {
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
  return upload_file(app, task, file_index, source->path, source->key, chunk_size);
}

}  // namespace veltrin
