#include "commands/backup_cmd.h"

#include <optional>
#include <vector>

#include "app/starting_tasks.h"
#include "backup/backup_assembly.h"
#include "backup/backup_run.h"
#include "backup/backup_state_file.h"
#include "backup/backup_task.h"
#include "backup/key_check.h"
#include "backup/progress.h"
#include "backup/retry_listing.h"
#include "backup/retryable.h"
#include "backup/upload.h"
#include "commands/sts_input.h"
#include "commands/task_client.h"
#include "crypto/crypto_state.h"
#include "notification/backup_failure.h"
#include "oss/upload.h"
#include "platform/folders.h"
#include "util/logging.h"
#include "util/uuid.h"

namespace veltrin {
namespace {

const log::Logger kLog{"veltrin_lib::commands::backup_cmd"};

CommandResult fail(std::string text) {
  return std::unexpected(Json(std::move(text)));
}

std::expected<std::filesystem::path, std::string> state_folder() {
  auto data = platform::roaming_app_data_dir();
  if (!data) return std::unexpected(std::string("unknown path"));
  return *data / "backup_state";
}

struct StartRequest {
  std::vector<std::string> paths;
  std::string name;
  StsInput sts;
  bool is_scheduled = false;
  std::optional<BackupRetention> retention;
};

// The task id of a started backup, or why it could not start.
std::expected<std::string, std::string> start_file_backup(AppContext& app, std::string task_id,
                                                          StartRequest request) {
  const StartingTaskGuard starting(task_id, StartingKind::files);
  auto key = app.state.crypto->master_key_text();
  if (!key) return std::unexpected(key.error());
  auto files = scan_backup_paths(request.paths);
  if (!files) return std::unexpected("扫描文件失败: " + files.error().text);
  if (files->empty()) return std::unexpected(std::string("未找到可备份的文件"));
  auto trimmed = validate_backup_name(request.name);
  if (!trimmed) return std::unexpected(trimmed.error());
  if (auto clash = find_object_key_clash(*files, *trimmed, request.sts.prefix); !clash) {
    return std::unexpected(clash.error());
  }
  auto folder = state_folder();
  if (!folder) return std::unexpected(folder.error());

  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto task = build_backup_task(
      task_id, *trimmed, make_task_client(app, std::move(request.sts), cancelled), std::move(*key),
      *folder, std::move(*files), std::move(request.retention), cancelled);
  app.state.backup_tasks->insert(task_id, task);
  const bool is_scheduled = request.is_scheduled;
  auto store = app.state.backup_tasks;
  app.runtime.spawn("file-backup", [&app, task_id, task, store, is_scheduled](std::stop_token s) {
    run_backup_task(app, task_id, task, store, is_scheduled, s);
  });
  return task_id;
}

CommandResult start_backup(const CommandArgs& args, AppContext& app) {
  VELTRIN_READ_ARG(paths, args.path_list("paths"));
  VELTRIN_READ_ARG(name, args.path("backupName"));
  VELTRIN_READ_ARG(sts, args.record<StsInput>("sts", read_sts_input));
  VELTRIN_READ_ARG(scheduled, args.optional_boolean("isScheduled"));
  VELTRIN_READ_ARG(retention,
                   args.optional_record<BackupRetention>("retention", read_backup_retention));

  const bool is_scheduled = scheduled.value_or(false);
  const std::string task_id = new_uuid_v4();
  auto started = start_file_backup(
      app, task_id,
      {std::move(paths), std::move(name), std::move(sts), is_scheduled, std::move(retention)});
  if (started) return task_id_result_to_json(*started);
  // Nobody is at the window for a scheduled run: one that cannot start (a folder gone with its
  // drive, one that cannot be read) is announced as a failed run is, or every later run would
  // fail the same way unnoticed.
  if (is_scheduled) notify_backup_failure(app, task_id, started.error(), true);
  return fail(std::move(started.error()));
}

constexpr std::string_view kTaskRunning = "备份任务正在运行";

// Readies a loaded state for retrying its failed files. Files stopped midway (the process ended,
// the credentials ran out) are carried on from their recorded parts, as a plain resume does: the
// page resumes every listed task this way, interrupted ones included. The caller saves.
std::expected<void, std::string> prepare_retry(BackupState& state, const std::string& prefix) {
  if (state.backup_name.empty()) {
    std::string name =
        state.files.empty() ? std::string() : name_from_key(state.files.front().oss_key, prefix);
    if (name.empty()) return std::unexpected(std::string("无法确认旧备份名称"));
    state.backup_name = std::move(name);
  }
  const std::string backup_key = prefix + state.backup_name + "/";
  const std::string unsafe = "失败文件或本地源文件无法安全校验，暂不能自动补传";
  bool interrupted = false;
  for (const auto& file : state.files) {
    if (!is_interrupted_file(file)) continue;
    if (!file.oss_key.starts_with(backup_key) || !can_resume_interrupted(file)) {
      return std::unexpected(unsafe);
    }
    interrupted = true;
  }
  if (has_unverifiable_retry_file(state, backup_key)) return std::unexpected(unsafe);
  if (reset_failed_files(state) == 0 && !interrupted) {
    return std::unexpected(std::string("没有需要自动补传的失败文件"));
  }
  return {};
}

CommandResult resume_backup(const CommandArgs& args, AppContext& app) {
  VELTRIN_READ_ARG(task_id, args.text("taskId"));
  VELTRIN_READ_ARG(sts, args.record<StsInput>("sts", read_sts_input));
  VELTRIN_READ_ARG(retry_failed, args.optional_boolean("retryFailed"));

  auto key = app.state.crypto->master_key_text();
  if (!key) return fail(key.error());
  auto folder = state_folder();
  if (!folder) return fail(folder.error());
  const auto& store = app.state.backup_tasks;
  // Held until the task stands in the store: a second resume of the id is refused here rather
  // than reading, rewriting or starting the task a second time.
  const auto claim = store->claim_for_resume(task_id);
  if (!claim) return fail(std::string(kTaskRunning));
  auto loaded = load_backup_state(*folder, task_id);
  if (!loaded) return fail(loaded.error());
  if (!*loaded) return fail("未找到可恢复的备份任务");
  BackupState state = std::move(**loaded);
  auto adopted = adopt_master_key(state, master_key_check(key->span()));
  if (!adopted) return fail(adopted.error());
  if (retry_failed.value_or(false)) {
    if (auto prepared = prepare_retry(state, sts.prefix); !prepared) return fail(prepared.error());
  }
  if (*adopted || retry_failed.value_or(false)) {
    if (auto saved = save_backup_state(*folder, state); !saved) return fail(saved.error());
  }

  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto task =
      restore_backup_task(std::move(state), make_task_client(app, std::move(sts), cancelled),
                          std::move(*key), *folder, cancelled);
  // A run of the task that is only finishing (its end event may be what the page answers with
  // this resume) is waited for.
  if (!store->insert_for_resume(task_id, task)) return fail(std::string(kTaskRunning));
  app.runtime.spawn("file-backup", [&app, task_id, task, store](std::stop_token s) {
    run_resumed_backup_task(app, task_id, task, store, s);
  });
  return task_id_result_to_json(task_id);
}

CommandResult cancel_backup(const CommandArgs& args, AppContext& app) {
  VELTRIN_READ_ARG(task_id, args.text("taskId"));
  const auto task = app.state.backup_tasks->find(task_id);
  if (!task) return fail("备份任务不存在");
  // Collected under the locks and aborted after they are released, so a backend that does not
  // answer holds up no other backup command. A run that is finishing has ended: the uploads it
  // kept are the retry's.
  const auto open = task->with_state([&](const BackupState& state) {
    if (task->is_finishing()) return std::optional<std::vector<OpenUpload>>();
    task->request_cancel();
    return std::optional(collect_uploads_to_abort(state));
  });
  if (!open) return fail("备份任务不存在");
  for (const auto& upload : *open) {
    if (auto aborted = abort_multipart_upload(task->client(), upload.oss_key, upload.upload_id);
        !aborted) {
      kLog.warn("failed to abort cancelled file upload", {{"key", upload.oss_key},
                                                          {"upload_id", upload.upload_id},
                                                          {"error", aborted.error().text()}});
    }
  }
  return Json();
}

CommandResult get_backup_progress(const CommandArgs& args, AppContext& app) {
  VELTRIN_READ_ARG(task_id, args.text("taskId"));
  const auto task = app.state.backup_tasks->find(task_id);
  if (!task) return fail("备份任务不存在");
  return progress_to_json(snapshot_progress(*task));
}

CommandResult list_retryable_file_backups(const CommandArgs& args, AppContext& app) {
  VELTRIN_READ_ARG(prefix, args.text("storagePrefix"));
  auto folder = state_folder();
  if (!folder) return fail(folder.error());
  const auto key = app.state.crypto->master_key_text();
  const std::optional<std::string> key_check =
      key ? std::optional(master_key_check(key->span())) : std::nullopt;
  Json items = Json::array();
  for (const auto& item :
       list_retryable_backups(*app.state.backup_tasks, *folder, prefix, key_check))
    items.push_back(retryable_backup_to_json(item));
  return items;
}

}  // namespace

void register_backup_commands(CommandRegistry& registry) {
  const std::pair<const char*, CommandBody> commands[] = {
      {"start_backup", start_backup},
      {"resume_backup", resume_backup},
      {"cancel_backup", cancel_backup},
      {"get_backup_progress", get_backup_progress},
      {"list_retryable_file_backups", list_retryable_file_backups},
  };
  for (const auto& [name, body] : commands) {
    (void)registry.add({name, Runs::on_runtime, FailureForm::text, body});
  }
}

}  // namespace veltrin
