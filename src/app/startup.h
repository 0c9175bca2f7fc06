#pragma once

#include <span>
#include <string>

#include "platform/autostart_entry.h"

namespace veltrin {

// True when one of the process arguments, the program name included, is exactly "--autostart".
bool is_autostart_launch(std::span<const std::string> arguments);

// Switches start at login on when it is off; never off. Failures are only logged: starting goes
// on without it.
void ensure_autostart_enabled(const platform::AutostartEntry& autostart);

}  // namespace veltrin
