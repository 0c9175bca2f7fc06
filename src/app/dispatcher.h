#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/command_registry.h"

namespace veltrin {

// Answers one call exactly once; a later answer is ignored. A reply dropped without an answer
// rejects the call, so the page's promise never hangs.
class CommandReply {
 public:
  using Sink = std::function<void(bool ok, const Json& value)>;

  explicit CommandReply(Sink sink) : sink_(std::move(sink)) {}
  CommandReply(CommandReply&& other) noexcept : sink_(std::move(other.sink_)) {
    other.sink_ = nullptr;
  }
  CommandReply& operator=(CommandReply&&) = delete;
  CommandReply(const CommandReply&) = delete;
  ~CommandReply();

  void answer(const CommandResult& result);

 private:
  Sink sink_;
};

struct CommandCall {
  std::string name;
  Payload payload;
  CommandReply reply;
};

// Carries each call of the page to its command.
class Dispatcher {
 public:
  Dispatcher(const CommandRegistry& registry, AppContext& app) : registry_(registry), app_(app) {}

  // False for an unknown name: the call is left untouched for the framework to reject.
  // Otherwise the call is taken over: a command that runs on the caller answers before this
  // returns, any other is moved onto the runtime and answers from there.
  bool invoke_handler(CommandCall& call);

  // invoke_handler, with the framework's own answer for an unknown name.
  void dispatch(CommandCall call);

  static std::string not_found_text(std::string_view name);

 private:
  const CommandRegistry& registry_;
  AppContext& app_;
};

}  // namespace veltrin
