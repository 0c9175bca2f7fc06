#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltrin::dev {

enum class BackupKind { full, copy_only, differential, log };

std::string_view backup_kind_name(BackupKind kind);

// One of the BACKUP statements the client sends, exactly:
//   BACKUP DATABASE [db] TO DISK = N'path' WITH [COMPRESSION, ]INIT, CHECKSUM, FORMAT
//   BACKUP DATABASE [db] TO DISK = N'path' WITH COPY_ONLY, [COMPRESSION, ]INIT, CHECKSUM, FORMAT
//   BACKUP DATABASE [db] TO DISK = N'path' WITH DIFFERENTIAL, [COMPRESSION, ]CHECKSUM
//   BACKUP LOG [db] TO DISK = N'path' WITH [COMPRESSION, ]CHECKSUM
// with "]" doubled inside the name and "'" doubled inside the path.
struct BackupStatement {
  BackupKind kind = BackupKind::full;
  std::string database;
  std::string path;
  bool compression = false;
  // Without INIT, SQL Server adds the backup to what the file already holds.
  bool overwrite = true;
};

std::optional<BackupStatement> parse_backup(std::string_view text);

}  // namespace veltrin::dev
