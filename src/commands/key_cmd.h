#pragma once

#include "app/command_registry.h"

namespace veltrin {

// The master-key and download-key commands.
void register_key_commands(CommandRegistry& registry);

}  // namespace veltrin
