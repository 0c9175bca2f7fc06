/*
 * Fills a command registry with small handlers that answer a JSON value or a JSON error. Handlers
 * that take arguments read them one at a time and stop at the first failure, passing its text on
 * through `rejected`. Two entries share the thread handler and differ in where they run, so their
 * answers can be compared.
 */
#include "harness/probe_commands.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "commands/sts_input.h"
#include "util/command_error.h"

namespace veltrin::harness {
namespace {

// Set during static initialization, which runs on the main thread before `main`; a value first
// computed inside a handler could be a worker's id instead.
const std::thread::id kMainThread = std::this_thread::get_id();

// Call it only after a failed read: `error()` on an expected that holds a value is undefined
// behaviour.
template <typename T>
Json rejected(const std::expected<T, std::string>& read) {
  return Json(read.error());
}

// One argument of every kind, read in this order; answers what it read, with no credential.
CommandResult probe_args(const CommandArgs& args, AppContext&) {
  // The order decides which error is seen: if both `backupName` and `count` are bad, only the one
  // for `backupName` is answered.
  const auto paths = args.text_list("paths");
  if (!paths) return std::unexpected(rejected(paths));
  const auto name = args.text("backupName");
  if (!name) return std::unexpected(rejected(name));
  const auto sts = args.record<StsInput>("sts", read_sts_input);
  if (!sts) return std::unexpected(rejected(sts));
  const auto count = args.u32("count");
  if (!count) return std::unexpected(rejected(count));
  const auto scheduled = args.optional_boolean("isScheduled");
  if (!scheduled) return std::unexpected(rejected(scheduled));
  const auto note = args.optional_text("note");
  if (!note) return std::unexpected(rejected(note));
  // The API base and auth token are reported only as present or not. The optional arguments have
  // two layers, the outer for a failed read and the inner for presence, so an empty inner one is
  // answered as null.
  return Json{{"paths", *paths},
              {"backupName", *name},
              {"bucket", sts->bucket},
              {"hasApiBase", sts->api_base.has_value()},
              {"hasAuthToken", sts->auth_token.has_value()},
              {"count", *count},
              {"isScheduled", scheduled->has_value() ? Json(**scheduled) : Json()},
              {"note", note->has_value() ? Json(**note) : Json()}};
}

CommandResult probe_thread(const CommandArgs&, AppContext&) {
  return Json{{"onMainThread", std::this_thread::get_id() == kMainThread}};
}

// Answers the CommandError named by "code".
CommandResult probe_command_error(const CommandArgs& args, AppContext&) {
  const auto code = args.text("code");
  if (!code) return std::unexpected(rejected(code));
  const std::vector<CommandError> all = {
      CommandError::not_logged_in(),
      CommandError::invalid_path("probe"),
      CommandError::file_too_large("probe"),
      CommandError::io_error("probe"),
      CommandError::store_error("probe"),
      CommandError::crypto_error("probe"),
      CommandError::internal_error("probe"),
      CommandError::folder_encrypt_failed("probe", {"a.txt: probe"})};
  // Matching on `code()` keeps the code strings in `CommandError` alone. An unknown code also
  // answers an internal error, told apart by the text "unknown code" instead of "probe".
  for (const auto& error : all) {
    if (error.code() == *code) return std::unexpected(error.to_json());
  }
  return std::unexpected(CommandError::internal_error("unknown code").to_json());
}

// A long task that runs until the runtime stops it.
CommandResult probe_task(const CommandArgs&, AppContext& app) {
  // The task outlives this call, so it captures a pointer to the event sink, which must live until
  // the task ends. In the harness the sink is declared before the runtime and so is destroyed
  // after it.
  EventSink* events = &app.events;
  const bool spawned = app.runtime.spawn("probe", [events](std::stop_token stop) {
    events->emit("probe-task-started", Json::object());
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate is always false, so a spurious wakeup can't end the wait; only a stop request
    // does. `condition_variable_any` is used because its `wait` accepts a stop token.
    wake.wait(lock, stop, [] { return false; });
    events->emit("probe-task-stopped", Json::object());
  });
  if (!spawned) return std::unexpected(Json("runtime is stopping"));
  // Null is answered once the task is spawned, not when it ends; its progress shows only through
  // the two events.
  return Json();
}

// The notifier's result is dropped, so the command answers null even if showing the notification
// failed.
CommandResult probe_notify(const CommandArgs& args, AppContext& app) {
  const auto title = args.text("title");
  if (!title) return std::unexpected(rejected(title));
  const auto body = args.text("body");
  if (!body) return std::unexpected(rejected(body));
  (void)app.notifier.notify(*title, *body);
  return Json();
}

}  // namespace

void register_probe_commands(CommandRegistry& registry) {
  const CommandSpec specs[] = {
      {"probe_args", Runs::on_runtime, FailureForm::text, probe_args},
      {"probe_inline", Runs::on_caller, FailureForm::command_error, probe_thread},
      {"probe_on_runtime", Runs::on_runtime, FailureForm::text, probe_thread},
      {"probe_command_error", Runs::on_runtime, FailureForm::command_error, probe_command_error},
      {"probe_task", Runs::on_runtime, FailureForm::text, probe_task},
      {"probe_notify", Runs::on_runtime, FailureForm::text, probe_notify},
  };
  for (const auto& spec : specs)
    (void)registry.add(spec);
}

}  // namespace veltrin::harness
