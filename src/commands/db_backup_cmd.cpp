#include "commands/db_backup_cmd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "db/db_backup_progress.h"
#include "db/db_backup_state.h"
#include "db/db_backup_task.h"
#include "util/percent.h"

namespace veltrin {
namespace {

constexpr std::string_view kNoSuchTask = "备份任务不存在";
constexpr std::string_view kUploadStarted =
    "该任务已开始云端上传，不能直接丢弃。请继续上传，或联系管理员核实分片清理和容量释放。";

CommandResult fail(std::string_view text) {
  return std::unexpected(Json(std::string(text)));
}

bool attributes_readable(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::shared_ptr<DbBackupTask> find_task(const AppContext& app, std::string_view task_id) {
  return app.state.db_backups ? app.state.db_backups->find(task_id) : nullptr;
}

std::set<std::string, std::less<>> running_task_ids(const AppContext& app) {
  std::set<std::string, std::less<>> ids;
  if (!app.state.db_backups) return ids;
  for (const auto& [id, task] : app.state.db_backups->entries())
    ids.insert(id);
  return ids;
}

Json resumable_entry(const DbBackupState& state) {
  return Json{{"taskId", state.task_id},
              {"backupName", state.backup_name},
              {"sourceId", state.source_id},
              {"kind", state.kind},
              {"totalBytes", state.bak_size},
              {"progress", percent(state.parts_done.size(), state.frames_total)},
              {"resumable", attributes_readable(state.bak_path)}};
}

CommandResult get_db_backup_progress(const CommandArgs& args, AppContext& app) {
  VELTRIN_READ_ARG(task_id, args.text("taskId"));
  const auto task = find_task(app, task_id);
  if (!task) return fail(kNoSuchTask);
  return db_backup_progress_to_json(db_backup_snapshot(*task));
}

// Only raises the flag: the task notices it between parts and does its own clean-up.
CommandResult cancel_db_backup(const CommandArgs& args, AppContext& app) {
  VELTRIN_READ_ARG(task_id, args.text("taskId"));
  const auto task = find_task(app, task_id);
  if (!task) return fail(kNoSuchTask);
  task->request_cancel();
  return Json();
}

CommandResult list_resumable_db_backups(const CommandArgs&, AppContext& app) {
  auto folder = db_state_folder();
  if (!folder) return fail(folder.error());
  // Copied first, so no record file is read while the store is locked.
  const auto running = running_task_ids(app);
  Json entries = Json::array();
  for (const DbBackupState& state : list_db_states(*folder)) {
    if (!running.contains(state.task_id)) entries.push_back(resumable_entry(state));
  }
  return entries;
}

// Never touches the cloud: a task whose upload has begun may hold parts and reserved capacity
// there, so only one that never got that far is thrown away here.
CommandResult discard_db_backup(const CommandArgs& args, AppContext&) {
  VELTRIN_READ_ARG(task_id, args.text("taskId"));
  auto folder = db_state_folder();
  if (!folder) return fail(folder.error());
  auto loaded = load_db_state(*folder, task_id);
  if (!loaded) return fail(loaded.error());
  if (*loaded) {
    if (db_upload_started(**loaded)) return fail(kUploadStarted);
    // Gone already is as good as deleted.
    (void)::unlink((*loaded)->bak_path.c_str());
  }
  if (auto removed = remove_db_state(*folder, task_id); !removed) return fail(removed.error());
  return Json();
}

}  // namespace

void register_db_backup_commands(CommandRegistry& registry) {
  const std::pair<const char*, CommandBody> commands[] = {
      {"get_db_backup_progress", get_db_backup_progress},
      {"cancel_db_backup", cancel_db_backup},
      {"list_resumable_db_backups", list_resumable_db_backups},
      {"discard_db_backup", discard_db_backup},
  };
  for (const auto& [name, body] : commands) {
    (void)registry.add({name, Runs::on_runtime, FailureForm::text, body});
  }
}

}  // namespace veltrin
