#pragma once

#include "app/command_registry.h"

namespace veltrin {

// get_db_backup_progress, cancel_db_backup, list_resumable_db_backups, discard_db_backup.
void register_db_backup_commands(CommandRegistry& registry);

}  // namespace veltrin
