#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "db/db_backup_state.h"
#include "db/db_source.h"
#include "db/mssql_error.h"

namespace veltrin {

// What SQL Server wrote: the file at `path`, as long as the file system says.
struct NativeBackup {
  std::filesystem::path path;
  std::uint64_t size = 0;
  DbBackupKind kind = DbBackupKind::full;
  bool native_compression = false;
};

// Has SQL Server write a native backup of the source's database to `path`, on its own
// connection, after checking the name, the path and the free space of the target disk. Waits as
// long as the BACKUP runs; never deletes a file.
std::expected<NativeBackup, MssqlError> mssql_backup_database(const DbSource& source,
                                                              const std::filesystem::path& path,
                                                              DbBackupKind kind);

// 1 to 128 bytes of UTF-8 without control characters (U+0000..U+001F, U+007F..U+009F).
std::expected<void, MssqlError> validate_database_name(std::string_view name);

// Every `c` of the text written twice: "]" inside brackets, "'" inside N'...'.
std::string quote_sql_identifier(std::string_view text, char c);

std::string build_backup_statement(std::string_view database, std::string_view path,
                                   DbBackupKind kind, bool native_compression);

// Whether SQL Server compresses the backup itself: every edition but Express and Web.
bool edition_compresses(std::string_view edition);

// The size query's answer as an estimate: 0 for none, NULL or a negative value.
std::uint64_t backup_size_estimate(std::optional<std::int64_t> answer);

// Fails with the Chinese text when the folder's disk has less than 1.1 times the estimate free.
std::expected<void, std::string> check_disk_space(const std::filesystem::path& folder,
                                                  std::uint64_t estimate);
// The bytes this user may still write on the folder's disk; a folder that does not exist yet is
// measured at its parent.
std::expected<std::uint64_t, std::string> disk_free_bytes(const std::filesystem::path& folder);
// The check itself, for a known number of free bytes.
std::expected<void, std::string> check_free_space(std::uint64_t free, std::uint64_t estimate);

}  // namespace veltrin
