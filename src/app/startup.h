#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "platform/autostart_entry.h"

namespace veltrin {

// True when one of the process arguments, the program name included, is exactly "--autostart".
bool is_autostart_launch(std::span<const std::string> arguments);

// Switches start at login on when it is off; never off. Failures are only logged: starting goes
// on without it.
void ensure_autostart_enabled(const platform::AutostartEntry& autostart);

// Clears what a killed process left in the application data folder: the temporaries of saves
// cut off mid-write (in the folder itself, "backup_state" and "download_state") and the records
// of downloads, which never outlive their process; and the temporaries killed restores and file
// encryption left in the folders their runs noted (under "temporary_folders"), from then on
// noting this process's; and the database backup files SQL Server wrote into our own temporary
// folder for starts that never got to record them. Only files last written before this process
// started are touched (backup files: see `remove_orphaned_db_backup_files`), and a temporary a
// writer still holds is left alone.
void remove_stale_state_files(const std::filesystem::path& data_folder);

}  // namespace veltrin
