/*
 * Declares the hook that adds the device identity and signing commands.
 */
#pragma once

#include "app/command_registry.h"

namespace veltrin {

void register_device_commands(CommandRegistry& registry);

}  // namespace veltrin
