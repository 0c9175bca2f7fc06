#pragma once

#include "app/command_registry.h"

namespace veltrin {

// get_runtime_health.
void register_monitor_commands(CommandRegistry& registry);

}  // namespace veltrin
