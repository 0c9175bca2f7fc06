#include "commands/db_backup_cmd.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "app/starting_tasks.h"
#include "backup/backup_assembly.h"
#include "commands/task_client.h"
#include "crypto/crypto_state.h"
#include "db/db_backup.h"
#include "db/db_backup_progress.h"
#include "db/db_backup_run.h"
#include "db/db_backup_start.h"
#include "db/db_backup_state.h"
#include "db/db_backup_task.h"
#include "db/db_source.h"
#include "db/mssql_client.h"
#include "db/native_backup.h"
#include "db/orphan_backup_files.h"
#include "notification/backup_failure.h"
#include "platform/folders.h"
#include "util/logging.h"
#include "util/percent.h"
#include "util/uuid.h"

namespace veltrin {
namespace {

const log::Logger kLog{"veltrin_lib::commands::db_cmd"};

constexpr std::string_view kNoSuchTask = "备份任务不存在";
constexpr std::string_view kTaskRunning = "备份任务正在运行";
constexpr std::string_view kBakFileGone =
    "备份临时文件已不存在，无法续传。任务记录已保留；请联系管理员核实云端分片和预留容量。";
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

// A run that is only finishing is done with its record: the page may resume it at once.
std::set<std::string, std::less<>> running_task_ids(const AppContext& app) {
  if (!app.state.db_backups) return {};
  return app.state.db_backups->working_ids();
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

// The flag stops the part in flight; the abort frees the reserved upload at once. The task then
// does its own clean-up.
CommandResult cancel_db_backup(const CommandArgs& args, AppContext& app) {
  VELTRIN_READ_ARG(task_id, args.text("taskId"));
  const auto task = find_task(app, task_id);
  if (!task) return fail(kNoSuchTask);
  task->request_cancel();
  (void)cancel_db_upload(*task);
  return Json();
}

std::expected<std::filesystem::path, std::string> app_data_folder() {
  auto folder = platform::roaming_app_data_dir();
  if (!folder) return std::unexpected(std::string("unknown path"));
  return *folder;
}

std::expected<DbSource, std::string> stored_source(const std::filesystem::path& folder,
                                                   std::string_view id) {
  auto found = find_db_source(folder, id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(std::string("数据源不存在"));
  return std::move(**found);
}

// The server's default backup folder when this program can use it as well, else ours. The
// answer is asked on a connection of its own; no failure of it is reported, for the backup's
// own connection will report it.
struct BackupFolder {
  std::filesystem::path path;
  bool ours = false;  // the fallback folder, not the server's
};

std::expected<BackupFolder, std::string> temporary_backup_folder(
    const DbSource& source, const std::filesystem::path& data_folder) {
  std::optional<std::string> answer;
  if (auto client = mssql_connect_with_fallback(source)) {
    if (auto text = query_optional_text(
            *client, "SELECT CAST(SERVERPROPERTY('InstanceDefaultBackupPath') AS NVARCHAR(260))")) {
      answer = std::move(*text);
    }
  }
  if (auto usable = usable_server_folder(answer)) return BackupFolder{*usable, false};
  auto fallback = fallback_backup_folder(data_folder);
  if (!fallback) return std::unexpected(fallback.error());
  return BackupFolder{*fallback, true};
}

std::shared_ptr<DbBackupTask> new_db_backup_task(AppContext& app, DbBackupState state, StsInput sts,
                                                 SecretBytes key,
                                                 const std::filesystem::path& state_folder) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto client = make_task_client(app, std::move(sts), cancelled);
  return std::make_shared<DbBackupTask>(std::move(client), state_folder, std::move(state),
                                        std::move(key), cancelled);
}

struct DbStart {
  std::string source_id;
  std::string kind_text;
  std::string name;
  StsInput sts;
  bool scheduled = false;
};

std::unexpected<std::string> refuse(std::string text) {
  return std::unexpected(std::move(text));
}

std::expected<void, std::string> start_db_task(AppContext& app, const std::string& task_id,
                                               DbStart start) {
  const StartingTaskGuard starting(task_id, StartingKind::database);
  auto key = app.state.crypto->master_key_text();
  if (!key) return refuse(key.error());
  auto data = app_data_folder();
  if (!data) return refuse(data.error());
  auto source = stored_source(*data, start.source_id);
  if (!source) return refuse(source.error());
  const DbBackupKind kind = parse_db_backup_kind(start.kind_text);
  auto trimmed = validate_backup_name(start.name);
  if (!trimmed) return refuse(trimmed.error());
  // What BACKUPs cut off by a killed process left in our folder goes first: this one's disk
  // check may need the room.
  // A running task's file is spared even without a record (its save may have failed).
  (void)remove_orphaned_db_backup_files(*data, [&app](std::string_view id) {
    return StartingTaskRegistry::instance().is_starting(id) ||
           app.state.db_backups->find(id) != nullptr;
  });
  auto folder = temporary_backup_folder(*source, *data);
  if (!folder) return refuse(folder.error());
  const std::string file_name =
      db_backup_file_name(source->database, kind, std::chrono::system_clock::now(), task_id);
  const std::filesystem::path path = folder->path / file_name;
  auto native = mssql_backup_database(*source, path, kind);
  if (!native) {
    // What a failed BACKUP left in our own folder is ours to remove; a server's folder is not.
    if (folder->ours) {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
    return refuse(fmt::format("数据库备份失败: {}", native.error().display()));
  }
  kLog.info("SQL Server BACKUP completed", {{"task_id", task_id},
                                            {"bak_path", path.string()},
                                            {"size_bytes", native->size},
                                            {"native_compression", native->native_compression}});
  auto state = initial_db_state({task_id, source->id, *trimmed, kind, path, native->size,
                                 native->native_compression,
                                 db_object_key(start.sts.prefix, *trimmed, file_name)});
  if (!state) return refuse(state.error());
  kLog.info("Streaming parameters computed", {{"task_id", task_id},
                                              {"chunk_size", state->chunk_size},
                                              {"frames_total", state->frames_total}});
  const std::filesystem::path state_folder = *data / "backup_state";
  // Recorded before anything else can fail or the process end, so that the file SQL Server
  // wrote is never left without a record that lists it for a resume or a discard.
  if (auto saved = save_db_state(state_folder, *state); !saved) {
    kLog.warn("failed to save database backup state",
              {{"task_id", task_id}, {"error", saved.error()}});
  }
  auto task = new_db_backup_task(app, std::move(*state), std::move(start.sts), std::move(*key),
                                 state_folder);
  app.state.db_backups->insert(task_id, task);
  spawn_db_backup_task(app, app.state.db_backups, task, task_id, start.scheduled);
  return {};
}

CommandResult start_db_backup(const CommandArgs& args, AppContext& app) {
  VELTRIN_READ_ARG(source_id, args.text("sourceId"));
  VELTRIN_READ_ARG(kind_text, args.text("kind"));
  VELTRIN_READ_ARG(name, args.text("backupName"));
  VELTRIN_READ_ARG(sts, args.record<StsInput>("sts", read_sts_input));
  VELTRIN_READ_ARG(scheduled, args.optional_boolean("isScheduled"));

  const bool is_scheduled = scheduled.value_or(false);
  const std::string task_id = new_uuid_v4();
  auto started = start_db_task(
      app, task_id,
      {std::move(source_id), std::move(kind_text), std::move(name), std::move(sts), is_scheduled});
  if (started) return Json{{"taskId", task_id}};
  // Nobody is at the window for a scheduled run: one that cannot start (the server unreachable,
  // the database gone) is announced as a failed run is.
  if (is_scheduled) notify_backup_failure(app, task_id, started.error(), true);
  return fail(started.error());
}

CommandResult resume_db_backup(const CommandArgs& args, AppContext& app) {
  VELTRIN_READ_ARG(task_id, args.text("taskId"));
  VELTRIN_READ_ARG(sts, args.record<StsInput>("sts", read_sts_input));
  auto key = app.state.crypto->master_key_text();
  if (!key) return fail(key.error());
  auto folder = db_state_folder();
  if (!folder) return fail(folder.error());
  // Held until the task stands in the store: a run still working on the record, or a second
  // resume, is refused before the record is read, so what is read is what the last run left.
  const auto claim = app.state.db_backups->claim_for_resume(task_id);
  if (!claim) return fail(kTaskRunning);
  auto loaded = load_db_state(*folder, task_id);
  if (!loaded) return fail(loaded.error());
  if (!*loaded) return fail("未找到可恢复的备份任务");
  if (!attributes_readable((*loaded)->bak_path)) return fail(kBakFileGone);
  auto task =
      new_db_backup_task(app, std::move(**loaded), std::move(sts), std::move(*key), *folder);
  // Two runs on one record would send its parts twice and race on its file; one that is only
  // finishing (its end event may be what the page answers with this resume) is waited for.
  if (!app.state.db_backups->insert_for_resume(task_id, task)) return fail(kTaskRunning);
  spawn_db_backup_task(app, app.state.db_backups, task, task_id, false);
  return Json{{"taskId", task_id}};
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
      {"start_db_backup", start_db_backup},
      {"resume_db_backup", resume_db_backup},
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
