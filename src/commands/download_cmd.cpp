/*
 * Starts, polls and cancels downloads of backup objects from storage. A start turns the page's
 * items into a flat list of files, each with a name and a size, checks that every target lands
 * inside the chosen folder, then stores a job under a new task id and runs it as a spawned task.
 * Polling and cancelling find that job again by its id in the shared download_tasks store. The
 * checks and the storage listing come before the job is made, so a start that fails in them leaves
 * no job behind.
 */
#include "commands/download_cmd.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "app/command_args.h"
#include "commands/sts_input.h"
#include "crypto/crypto_state.h"
#include "download/download.h"
#include "download/download_names.h"
#include "oss/object_reads.h"
#include "platform/folders.h"
#include "util/echo.h"
#include "util/logging.h"
#include "util/uuid.h"

namespace veltrin {
namespace {

const log::Logger kLog{"veltrin_lib::commands::download_cmd"};

// The order matters: read_download_file_item maps indexes 0 to 2 to text members and index 3 to
// the size.
constexpr std::array<std::string_view, 4> kItemFields = {"backup_id", "file_name", "oss_key",
                                                         "file_size"};

CommandResult fail(std::string text) {
  return std::unexpected(Json(std::move(text)));
}

// A file's name, or the key its name is taken from, becomes part of its target's path.
bool names_are_whole(const std::vector<DownloadFileItem>& files) {
  // Both are checked because stored_name may take the target's name from either one.
  return std::ranges::all_of(files, [](const DownloadFileItem& f) {
    return is_whole_path_text(f.file_name) && is_whole_path_text(f.oss_key);
  });
}

// A key without a slash is returned whole; "b1/db/app.enc" gives "app.enc".
std::string last_segment(std::string_view key) {
  const auto slash = key.rfind('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

// An encrypted object is named after its key, whatever name the page sent: for "b1/app.dbenc",
// "app.dbenc" goes to strip_encrypted_suffix. Other keys keep the page's file_name.
std::string stored_name(const DownloadFileItem& item) {
  if (item.oss_key.ends_with(".dbenc") || item.oss_key.ends_with(".enc")) {
    return strip_encrypted_suffix(last_segment(item.oss_key));
  }
  return item.file_name;
}

std::string listed_name(std::string_view key, std::string_view prefix) {
  // The path below the folder is kept, so subfolders survive: key "b1/docs/a.enc" under prefix
  // "b1/" leaves "docs/a.enc" before the suffix is stripped.
  std::string_view rest = key.starts_with(prefix) ? key.substr(prefix.size()) : key;
  std::string name = strip_encrypted_suffix(rest);
  if (name.empty()) name = strip_encrypted_suffix(last_segment(key));
  return name;
}

// Every object under a folder item, sized as the listing gives it (by a HEAD of its own where
// the listing gives no size).
std::expected<void, std::string> expand_folder(const OssClient& client,
                                               const DownloadFileItem& folder,
                                               std::vector<DownloadFileItem>& inputs) {
  auto objects = list_objects_with_sizes(client, folder.oss_key);
  if (!objects) return std::unexpected(fmt::format("列举备份文件失败: {}", objects.error().text()));
  // An empty listing is an error, so a folder item cannot silently vanish from the download.
  if (objects->empty()) {
    return std::unexpected(fmt::format("备份 '{}' 中未找到文件", echo_text(folder.file_name)));
  }
  for (auto& [key, listed] : *objects) {
    // A listed size of 0 counts as given, unlike a 0 from the page; only an absent size costs the
    // extra request.
    auto size = listed ? std::expected<std::uint64_t, OssError>(*listed) : head_object(client, key);
    if (!size) return std::unexpected(fmt::format("读取对象元数据失败: {}", size.error().text()));
    kLog.info(fmt::format("[Download CMD] Found object in prefix: key={}, size={}", key, *size));
    // Worked out before the push below, which moves the key away.
    std::string name = listed_name(key, folder.oss_key);
    // The last member is true when the size came from storage; prepare_inputs sets it by the same
    // rule.
    inputs.push_back({folder.backup_id, std::move(name), std::move(key), *size, true});
  }
  return {};
}

// A size of 0 from the page means unknown, so storage is asked. An object that really is empty
// costs one request and still ends with 0.
std::expected<std::uint64_t, std::string> file_size_of(const OssClient& client,
                                                       const DownloadFileItem& item) {
  if (item.file_size != 0) {
    kLog.info(fmt::format("[Download CMD] Using provided file_size: {}", item.file_size));
    return item.file_size;
  }
  kLog.warn(fmt::format("[Download CMD] file_size is 0, calling head_object for {}", item.oss_key));
  auto size = head_object(client, item.oss_key);
  if (!size) {
    kLog.error(fmt::format("[Download CMD] head_object failed for {}: {}", item.oss_key,
                           size.error().text()));
    return std::unexpected(fmt::format("读取对象元数据失败: {}", size.error().text()));
  }
  kLog.info(fmt::format("[Download CMD] head_object returned size: {}", *size));
  return *size;
}

// Stops at the first failing item, so the caller gets either the whole list or one error. A plain
// item adds exactly one entry, a folder item one for each listed object, and the page's order is
// kept.
std::expected<std::vector<DownloadFileItem>, std::string> prepare_inputs(
    const OssClient& client, const std::vector<DownloadFileItem>& files) {
  std::vector<DownloadFileItem> inputs;
  for (const auto& item : files) {
    kLog.info(fmt::format("[Download CMD] Processing file: name={}, ossKey={}, fileSize={}",
                          item.file_name, item.oss_key, item.file_size));
    // A trailing slash marks a folder; the item's own file_size is then ignored.
    if (!item.oss_key.empty() && item.oss_key.ends_with('/')) {
      if (auto r = expand_folder(client, item, inputs); !r) return std::unexpected(r.error());
      continue;
    }
    auto size = file_size_of(client, item);
    if (!size) return std::unexpected(size.error());
    inputs.push_back({item.backup_id, stored_name(item), item.oss_key, *size, item.file_size == 0});
  }
  kLog.info(fmt::format("[Download CMD] Total file_inputs prepared: {}", inputs.size()));
  return inputs;
}

// Every target must stay inside the folder, also past symbolic links already there.
std::expected<void, std::string> check_targets(const std::vector<DownloadFileItem>& inputs,
                                               const std::string& save_dir) {
  // Resolved once: a folder backup can hold 100,000 files.
  const auto folder = resolved_folder(save_dir);
  for (const auto& input : inputs) {
    if (auto r = check_download_name(input.file_name); !r) return r;
    // A save folder that could not be resolved refuses the first target instead of skipping the
    // containment check.
    if (!folder || !resolves_inside_resolved(join_dest_path(save_dir, input.file_name), *folder)) {
      return std::unexpected(
          fmt::format("文件名无法安全保存到目标目录: {}", echo_text(input.file_name)));
    }
  }
  return {};
}

std::shared_ptr<const OssClient> download_client(AppContext& app, StsInput sts) {
  // Downloads speak only to the storage: no backup-service address, token or device signer.
  sts.api_base.reset();
  sts.auth_token.reset();
  // Captured by value, so the stop test does not depend on this call's locals. It covers quitting
  // only; a user's cancel goes through the job instead.
  std::stop_token quitting = app.runtime.stop_token();
  return std::make_shared<OssClient>(OssClient::create(std::move(sts)).with_stop([quitting] {
    return quitting.stop_requested();
  }));
}

CommandResult start_download(const CommandArgs& args, AppContext& app) {
  VELTRIN_READ_ARG(files,
                   args.record<std::vector<DownloadFileItem>>("files", read_download_file_items));
  VELTRIN_READ_ARG(save_dir, args.path("saveDir"));
  VELTRIN_READ_ARG(sts, args.record<StsInput>("sts", read_sts_input));
  if (!names_are_whole(files)) return fail(std::string(kInvalidPathText));

  // Fetched before any storage request, so a missing key is reported without waiting for the
  // network.
  auto key = app.state.crypto->master_key_text();
  if (!key) return fail(key.error());
  if (files.empty()) return fail("未选择任何文件");
  if (auto r = check_save_dir(save_dir); !r) return fail(r.error());
  const std::string task_id = new_uuid_v4();
  auto data = platform::roaming_app_data_dir();
  if (!data) return fail("unknown path");
  const auto state_folder = *data / "download_state";
  auto client = download_client(app, std::move(sts));
  auto inputs = prepare_inputs(*client, files);
  if (!inputs) return fail(inputs.error());
  // This has to follow the folder expansion, because names taken from a listing are known only
  // then.
  if (auto r = check_targets(*inputs, save_dir); !r) return fail(r.error());

  // The client, key and file list are moved into the job, so none of them may be used below this
  // call.
  auto job = new_download_job(task_id, std::move(client), std::move(*key), state_folder, save_dir,
                              std::move(*inputs));
  auto store = app.state.download_tasks;
  // Inserted before the spawn and the answer, so a poll or cancel with the returned id can find
  // the job at once.
  store->insert(task_id, job);
  // The id, job and store are captured by copy, but app by reference, so the context must outlive
  // the spawned task.
  app.runtime.spawn("download", [&app, task_id, job, store](std::stop_token stop) {
    run_download_task(app.events, task_id, job, store, stop);
  });
  return Json{{"taskId", task_id}};
}

// Reads a snapshot of the job in the store; an id that is not there is a failure, not an empty
// progress.
CommandResult get_download_progress(const CommandArgs& args, AppContext& app) {
  VELTRIN_READ_ARG(task_id, args.text("taskId"));
  auto job = app.state.download_tasks->find(task_id);
  if (!job) return fail("下载任务不存在");
  return to_json(download_progress_snapshot(*job));
}

CommandResult cancel_download(const CommandArgs& args, AppContext& app) {
  VELTRIN_READ_ARG(task_id, args.text("taskId"));
  auto job = app.state.download_tasks->find(task_id);
  if (!job) return fail("下载任务不存在");
  // This only asks the job to stop: the command does not wait for the task to end, nor take the
  // job out of the store.
  job->request_cancel();
  return Json();
}

}  // namespace

// All four fields are required, since the required count passed on is the size of the whole field
// list.
std::expected<DownloadFileItem, std::string> read_download_file_item(const Json& value) {
  DownloadFileItem item;
  std::array<std::string*, 3> texts = {&item.backup_id, &item.file_name, &item.oss_key};
  auto read =
      read_json_record(value, "DownloadFileItem", kItemFields, kItemFields.size(),
                       [&](std::size_t i, const Json& field) -> std::expected<void, std::string> {
                         if (i < texts.size()) {
                           auto text = json_to_text(field);
                           if (!text) return std::unexpected(text.error());
                           *texts[i] = std::move(*text);
                           return {};
                         }
                         // Index 3 may use the full unsigned 64-bit range, and 0 is accepted
                         // because file_size_of resolves it later.
                         auto size = json_to_unsigned(field, UINT64_MAX, "u64");
                         if (!size) return std::unexpected(size.error());
                         item.file_size = *size;
                         return {};
                       });
  if (!read) return std::unexpected(read.error());
  return item;
}

// One bad element refuses the whole list. An empty array is accepted here and refused later by
// start_download.
std::expected<std::vector<DownloadFileItem>, std::string> read_download_file_items(
    const Json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type_text(value, "a sequence"));
  std::vector<DownloadFileItem> items;
  for (const auto& element : value) {
    auto item = read_download_file_item(element);
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

// The commands use FailureForm::text to match the plain strings that fail returns.
void register_download_commands(CommandRegistry& registry) {
  (void)registry.add({"start_download", Runs::on_runtime, FailureForm::text, start_download});
  (void)registry.add(
      {"get_download_progress", Runs::on_runtime, FailureForm::text, get_download_progress});
  (void)registry.add({"cancel_download", Runs::on_runtime, FailureForm::text, cancel_download});
}

}  // namespace veltrin
