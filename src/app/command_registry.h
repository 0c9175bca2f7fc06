#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "app/command_args.h"
#include "context/app_context.h"
#include "util/json.h"

namespace veltrin {

// A command's answer: the success value, or the failure the page's promise rejects with (a text
// or a CommandError object). A command without a success value answers null.
using CommandResult = std::expected<Json, Json>;

using CommandBody = std::function<CommandResult(const CommandArgs& args, AppContext& app)>;

// In a command body: reads an argument into `var`, or answers the call with the rejection.
#define VELTRIN_READ_ARG(var, read)                                             \
  auto var##_read = (read);                                                     \
  if (!var##_read) return std::unexpected(::veltrin::Json(var##_read.error())); \
  auto& var = *var##_read

// Where a command runs: most on the runtime, a few short ones on the calling (UI) thread.
enum class Runs { on_runtime, on_caller };

// How a command's failures look, so the frame can word its own in the same form.
enum class FailureForm { text, command_error };

struct CommandSpec {
  std::string name;
  Runs runs = Runs::on_runtime;
  FailureForm failure = FailureForm::text;
  CommandBody body;
  // Of a command run on the caller: asked before each call, false while the command may have to
  // wait (it then runs on the runtime, so the window keeps painting). None: it never waits.
  std::function<bool()> short_now = {};
};

// The table of commands the page may call, matched by exact name.
class CommandRegistry {
 public:
  // A second registration of one name is a programming error; it is refused.
  std::expected<void, std::string> add(CommandSpec spec);
  const CommandSpec* find(std::string_view name) const;
  std::size_t size() const { return commands_.size(); }

 private:
  std::map<std::string, CommandSpec, std::less<>> commands_;
};

}  // namespace veltrin
