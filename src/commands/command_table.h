#pragma once

#include "app/command_registry.h"

namespace veltrin {

// Enters every command of the page into the registry.
void register_commands(CommandRegistry& registry);

}  // namespace veltrin
