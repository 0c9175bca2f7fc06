/*
 * Carries one backup upload from start to end on a runtime job and tells the page how it ended.
 * The run uploads, cleans up if the outcome was a cancel, marks the task as finishing, takes a
 * last snapshot, reports, and only then leaves the store. The snapshot and identity are read from
 * the task in memory, so they are still available once the saved record has been removed.
 */
#include "db/db_backup_run.h"

#include "db/db_backup.h"
#include "db/db_backup_progress.h"
#include "notification/backup_failure.h"
#include "util/logging.h"

namespace veltrin {
namespace {

const log::Logger kRunLog{"veltrin_lib::commands::db_cmd"};
// Bears the same name as the upload code's logger, so the clean-up messages appear under that
// name.
const log::Logger kUploadLog{"veltrin_lib::backup::db_backup"};

constexpr std::string_view kStsExpiredPrefix = "STS_EXPIRED:";
constexpr std::string_view kCompleteEvent = "db-backup-complete";
constexpr std::string_view kStsExpiredEvent = "db-backup-sts-expired";

void clean_up_cancelled(DbBackupTask& task) {
  // Copied out so that the record's lock is not held through the abort request and the wait for
  // the file.
  const auto [task_id, bak_path] = task.with_state(
      [](const DbBackupState& state) { return std::pair(state.task_id, state.bak_path); });
  // An upload still open holds its space at the service: its record and file stay, listed as a
  // task to continue, so that it is not lost where no one can release it.
  if (!cancel_db_upload(task)) {
    kUploadLog.warn("cancelled database backup kept: its upload is still open",
                    {{"task_id", task_id}});
    return;
  }
  // With the default patience a held file is tried 10 times, 500 ms apart, so this can block for
  // about 4.5 seconds. A failure, a missing file included, is logged and the record is still
  // removed.
  if (auto removed = remove_db_temp_file(bak_path); !removed) {
    kUploadLog.warn("failed to remove cancelled database backup file",
                    {{"path", bak_path.string()}, {"error", removed.error()}});
  }
  if (auto removed = remove_db_state(task.state_folder(), task_id); !removed) {
    kUploadLog.warn("failed to remove cancelled database backup state",
                    {{"task_id", task_id}, {"error", removed.error()}});
  }
}

struct Identity {
  std::string oss_key;
  std::string source_id;
  std::string kind;
};

void report(AppContext& app, const std::string& task_id, const DbBackupProgress& progress,
            const Identity& who, const std::expected<void, std::string>& outcome, bool scheduled) {
  // Sorted to match the events below, whose own keys are written in alphabetical order.
  const Json progress_member = with_sorted_keys(db_backup_progress_to_json(progress));
  if (outcome) {
    kRunLog.info("DB backup completed, emitting event",
                 {{"task_id", task_id},
                  {"total_bytes", progress.total_bytes},
                  {"uploaded_bytes", progress.uploaded_bytes},
                  {"frames_total", progress.frames_total},
                  {"frames_done", progress.frames_done}});
    app.events.emit(kCompleteEvent, Json{{"kind", who.kind},
                                         {"ossKey", who.oss_key},
                                         {"progress", progress_member},
                                         {"sourceId", who.source_id},
                                         {"success", true},
                                         {"taskId", task_id}});
    return;
  }
  const std::string& error = outcome.error();
  // The part number follows the prefix, as in "STS_EXPIRED:7", hence no comparison of the whole
  // text. This outcome sends neither a completion event nor a failure notice: the parts already
  // recorded stay, and a later run sends the rest.
  if (error.starts_with(kStsExpiredPrefix)) {
    kRunLog.warn("STS token expired during upload; requesting refresh", {{"task_id", task_id}});
    app.events.emit(kStsExpiredEvent, Json{{"taskId", task_id}});
    return;
  }
  app.events.emit(kCompleteEvent, Json{{"error", error},
                                       {"kind", who.kind},
                                       {"progress", progress_member},
                                       {"sourceId", who.source_id},
                                       {"success", false},
                                       {"taskId", task_id}});
  // Stays quiet for the user's own cancel.
  notify_backup_failure(app, task_id, error, scheduled);
}

}  // namespace

void run_db_backup_task(AppContext& app, const std::shared_ptr<DbBackupStore>& store,
                        const std::shared_ptr<DbBackupTask>& task, const std::string& task_id,
                        bool scheduled, std::stop_token stop) {
  const auto outcome = upload_db_backup(app.events, *task, stop);
  // The upload may already have sent an abort for this cancel. Clean-up asks again, and an upload
  // the service no longer has counts as closed.
  if (!outcome && outcome.error() == kBackupCancelledText) clean_up_cancelled(*task);
  // From here on the record is as it stays; a resume the page sends on the event below waits
  // for this run to leave instead of being refused.
  task->mark_finishing();
  const DbBackupProgress progress = db_backup_snapshot(*task);
  const Identity who = task->with_state([](const DbBackupState& state) {
    return Identity{state.oss_key, state.source_id, state.kind};
  });
  // A run stopped because the program quits has no page left to tell.
  if (outcome || !stop.stop_requested()) report(app, task_id, progress, who, outcome, scheduled);
  // None of the outcomes above returns early, so the run leaves the store after success, failure
  // and cancel alike.
  store->leave(task_id, task.get());
}

void spawn_db_backup_task(AppContext& app, std::shared_ptr<DbBackupStore> store,
                          std::shared_ptr<DbBackupTask> task, std::string task_id, bool scheduled) {
  // The job owns its share of the store and the task, but holds the app by reference, so the app
  // must outlive it.
  app.runtime.spawn("db-backup", [&app, store = std::move(store), task = std::move(task),
                                  task_id = std::move(task_id), scheduled](std::stop_token stop) {
    run_db_backup_task(app, store, task, task_id, scheduled, stop);
  });
}

}  // namespace veltrin
