#pragma once

#include "app/command_registry.h"

namespace veltrin {

// list_db_sources, add_db_source, remove_db_source, update_db_source_schedule.
void register_db_commands(CommandRegistry& registry);

}  // namespace veltrin
