/*
 * Hands one registry in turn to the registration function of each command group, which adds its
 * own entries. A new group is reached through register_commands only once its header is included
 * and its call added to the list here.
 */
#include "commands/command_table.h"

#include "commands/backup_cmd.h"
#include "commands/config_cmd.h"
#include "commands/db_backup_cmd.h"
#include "commands/db_cmd.h"
#include "commands/device_cmd.h"
#include "commands/download_cmd.h"
#include "commands/file_crypto_cmd.h"
#include "commands/key_cmd.h"
#include "commands/monitor_cmd.h"

namespace veltrin {

void register_commands(CommandRegistry& registry) {
  register_key_commands(registry);
  register_device_commands(registry);
  register_file_crypto_commands(registry);
  register_config_commands(registry);
  register_backup_commands(registry);
  register_db_commands(registry);
  register_db_backup_commands(registry);
  register_download_commands(registry);
  register_monitor_commands(registry);
}

}  // namespace veltrin
