#pragma once

#include "app/command_registry.h"

namespace veltrin::harness {

// Commands that exist only in the harness, for tests of the command frame itself: every
// argument kind, both places a command can run, both failure forms, a long task and a
// notification. Registered only with --probe-commands.
void register_probe_commands(CommandRegistry& registry);

}  // namespace veltrin::harness
