#pragma once

#include <expected>
#include <string>

#include "shell/app_config.h"

namespace veltrin::shell {

inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// What a failed build of the context says, and whether the thread for it could not even start.
struct ContextFailure {
  bool thread_not_created = false;
  std::string message;
};

// Builds the application context on a thread of its own with an 8 MiB stack and waits for it.
std::expected<AppConfig, ContextFailure> build_context_on_large_stack();

}  // namespace veltrin::shell
