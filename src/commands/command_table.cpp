#include "commands/command_table.h"

namespace veltrin {

void register_commands(CommandRegistry& registry) {
  // Each command family adds its commands here as it is built.
  (void)registry;
}

}  // namespace veltrin
