/*
 * Looks up a page's call by name and runs its body, either at once on the calling thread or as a
 * task on the runtime. Both routes go through run_command, which turns exceptions into rejections,
 * and end in a CommandReply, which gives up its sink on the first answer. An unknown name reaches
 * neither: dispatch answers it with the not-found text.
 */
#include "app/dispatcher.h"

#include <fmt/format.h>

#include <exception>

#include "util/command_error.h"
#include "util/echo.h"
#include "util/logging.h"

namespace veltrin {
namespace {

const log::Logger kLog{"veltrin_lib::dispatch"};

Json internal_failure(const CommandSpec& spec, std::string_view what) {
  const std::string text = fmt::format("内部错误: {}", what);
  if (spec.failure == FailureForm::command_error) {
    return CommandError::internal_error(text).to_json();
  }
  return text;
}

// Runs the body; nothing it throws may escape into the runtime or the event loop.
CommandResult run_command(const CommandSpec& spec, const Payload& payload, AppContext& app) {
  try {
    // The arguments refer to the payload and the spec's name without copying them, so a body must
    // not keep them after it returns.
    const CommandArgs args(spec.name, payload);
    return spec.body(args, app);
  } catch (const std::exception& e) {
    kLog.error("command failed unexpectedly", {{"command", spec.name}, {"error", e.what()}});
    return std::unexpected(internal_failure(spec, e.what()));
  } catch (...) {
    kLog.error("command failed unexpectedly", {{"command", spec.name}});
    return std::unexpected(internal_failure(spec, "unknown failure"));
  }
}

}  // namespace

CommandReply::~CommandReply() {
  if (sink_) sink_(false, Json("command ended without an answer"));
}

void CommandReply::answer(const CommandResult& result) {
  if (!sink_) return;
  // Emptied before the call, so an answer made from inside the sink, and later the destructor,
  // find nothing left to send.
  Sink sink = std::move(sink_);
  sink_ = nullptr;
  if (result) {
    sink(true, *result);
  } else {
    sink(false, result.error());
  }
}

std::string Dispatcher::not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", echo_text(name));
}

bool Dispatcher::invoke_handler(CommandCall& call) {
  const CommandSpec* spec = registry_.find(call.name);
  if (spec == nullptr) return false;
  if (spec->runs == Runs::on_caller && (!spec->short_now || spec->short_now())) {
    call.reply.answer(run_command(*spec, call.payload, app_));
    return true;
  }
  // The spec is captured as a pointer into the registry, which must therefore outlive the queued
  // tasks. The reply cannot be copied, so a shared_ptr carries it.
  auto task = [spec, app = &app_, payload = std::move(call.payload),
               reply = std::make_shared<CommandReply>(std::move(call.reply))] {
    reply->answer(run_command(*spec, payload, *app));
  };
  // Refused only while the program quits; the reply then rejects as it is dropped.
  app_.runtime.post(std::move(task));
  return true;
}

void Dispatcher::dispatch(CommandCall call) {
  if (!invoke_handler(call)) call.reply.answer(std::unexpected(Json(not_found_text(call.name))));
}

}  // namespace veltrin
