#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/db_backup_state.h"

namespace veltrin {

// A 9000th of the file rounded up, at least 16 MiB, rounded up to whole MiB: an object never has
// more than 9000 parts.
std::uint64_t db_chunk_size(std::uint64_t size);

// The database name as one file-name component: path separators, apostrophes (which the BACKUP
// statement refuses in a path), control characters and ".." become "_".
std::string safe_file_component(std::string_view name);

// "<database>_<kind>_<%Y%m%d_%H%M%S>_<task id>.<bak|trn>", the time in the local zone.
std::string db_backup_file_name(std::string_view database, DbBackupKind kind,
                                std::chrono::system_clock::time_point now,
                                std::string_view task_id);

// The storage prefix as the client keeps it, glued to "<name>/<file name>.dbenc".
std::string db_object_key(std::string_view prefix, std::string_view backup_name,
                          std::string_view file_name);

// The server's default backup folder, when it is one this program can use too: an absolute
// path of an existing folder here. Anything else (none, relative, a Windows path, a folder on
// the server's own disk) leaves the choice to the fallback folder.
std::optional<std::filesystem::path> usable_server_folder(const std::optional<std::string>& answer);

// "db_temp" in the application data folder, created with its parents.
std::expected<std::filesystem::path, std::string> fallback_backup_folder(
    const std::filesystem::path& data_folder);

// The record a task starts with; the upload writes the rest.
struct DbTaskStart {
  std::string task_id;
  std::string source_id;
  std::string backup_name;
  DbBackupKind kind = DbBackupKind::full;
  std::filesystem::path bak_path;
  std::uint64_t bak_size = 0;
  bool native_compression = false;
  std::string oss_key;
};
std::expected<DbBackupState, std::string> initial_db_state(const DbTaskStart& start);

}  // namespace veltrin
