#pragma once

#include "app/command_registry.h"

namespace veltrin {

// start_backup, resume_backup, cancel_backup, get_backup_progress, list_retryable_file_backups.
void register_backup_commands(CommandRegistry& registry);

}  // namespace veltrin
