/*
 * Answers one health query with the computer's name, the client version, the scheduler state and a
 * single list of backup tasks. The list joins three sources in a fixed order: tasks still
 * starting, then file backups, then database backups, each brought to the same shape by task_line.
 * The command keeps no state of its own.
 */
#include "commands/monitor_cmd.h"

#include <algorithm>

#include "app/starting_tasks.h"
#include "backup/backup_task.h"
#include "backup/progress.h"
#include "db/db_backup_progress.h"
#include "db/db_backup_task.h"
#include "db/db_scheduler.h"
#include "platform/computer_name.h"
#include "scheduler/backup_scheduler.h"

namespace veltrin {
namespace {

// Progress is held between 0 and 100, so 103.5 is sent as 100, while the byte count passes through
// unchanged.
Json task_line(std::string_view id, std::string_view kind, std::string_view status, double progress,
               std::uint64_t uploaded) {
  return Json{{"id", id},
              {"kind", kind},
              {"status", status},
              {"progress", std::clamp(progress, 0.0, 100.0)},
              {"uploadedBytes", uploaded}};
}

CommandResult get_runtime_health(const CommandArgs&, AppContext& app) {
  // References first, under the store's lock; the snapshots after, one task at a time.
  const auto file_tasks = app.state.backup_tasks->entries();
  // Without a database backup store the list simply has no database lines, and the query still
  // succeeds.
  const auto db_tasks = app.state.db_backups
                            ? app.state.db_backups->entries()
                            : std::vector<std::pair<std::string, std::shared_ptr<DbBackupTask>>>{};
  Json tasks = Json::array();
  // A starting task has no progress to read here, so it gets fixed values: "preparing", 0 percent
  // and 0 bytes.
  for (const auto& starting : StartingTaskRegistry::instance().list_starting_tasks()) {
    tasks.push_back(
        task_line(starting.task_id, starting_kind_text(starting.kind), "preparing", 0.0, 0));
  }
  for (const auto& [id, task] : file_tasks) {
    const BackupProgress progress = snapshot_progress(*task);
    tasks.push_back(task_line(progress.task_id, "files", progress.status, progress.overall_progress,
                              progress.uploaded_bytes));
  }
  for (const auto& [id, task] : db_tasks) {
    const DbBackupProgress progress = db_backup_snapshot(*task);
    tasks.push_back(task_line(progress.task_id, "database", progress.status,
                              progress.overall_progress, progress.uploaded_bytes));
  }
  // True only while both schedulers run; a missing database scheduler counts as not running.
  const bool scheduler_ok = app.state.backup_scheduler->is_running() && app.state.db_scheduler &&
                            app.state.db_scheduler->is_running();
  return Json{{"deviceName", platform::computer_name()},
              {"clientVersion", VELTRIN_VERSION},
              {"schedulerOk", scheduler_ok},
              {"tasks", tasks}};
}

}  // namespace

void register_monitor_commands(CommandRegistry& registry) {
  (void)registry.add(
      {"get_runtime_health", Runs::on_runtime, FailureForm::text, get_runtime_health});
}

}  // namespace veltrin
