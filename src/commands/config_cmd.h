#pragma once

#include "app/command_registry.h"

namespace veltrin {

// The file-backup schedule commands.
void register_config_commands(CommandRegistry& registry);

}  // namespace veltrin
