/*
 * Makes one native backup and reports how long the resulting file is. The database name and path
 * are checked before any connection is opened; after that one client serves the whole run. It asks
 * for the edition, which decides on compression, and for the database's size, which is held
 * against the free space of the target folder's disk, then runs the BACKUP, and the file is
 * measured through the file system. The first step that fails ends the run with its MssqlError.
 * The functions that check names, build the statement and do the space arithmetic take plain
 * values and need no server.
 */
#include "db/native_backup.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "db/mssql_client.h"
#include "platform/file_access.h"
#include "util/logging.h"
#include "util/text.h"

namespace veltrin {
namespace {

const log::Logger kLog{"veltrin_lib::db::mssql"};

constexpr std::size_t kMaxDatabaseNameBytes = 128;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Changes A to Z only. The bytes of a multi-byte UTF-8 character are all 0x80 or above and pass
// through as they are, whatever the locale.
std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The path as text, each byte that is not UTF-8 shown as U+FFFD.
std::string lossy_text(std::string_view bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8CodePoint point = decode_utf8_at(bytes, i);
    // A length of 0 means no valid character starts here. Stepping one byte keeps the loop moving
    // and lets the text after it decode again: "a", 0xFF, "b" comes out as "a", U+FFFD, "b".
    if (point.length == 0) {
      text.append("\xEF\xBF\xBD");
      ++i;
    } else {
      text.append(bytes.substr(i, point.length));
      i += point.length;
    }
  }
  return text;
}

// SQL Server's words when its own account may not create the file: Windows' error 5, which it
// gives on Linux too.
bool server_may_not_write(const MssqlError& error) {
  // The bracket is part of the match, so that error 53 or 58 is not taken for error 5.
  return error.text.contains("Operating system error 5(");
}

constexpr std::string_view kServiceAccountQuery =
    "SELECT CAST(service_account AS NVARCHAR(256)) FROM sys.dm_server_services WHERE servicename "
    "LIKE N'SQL Server (%'";

// The account the server runs as, named when the login may see it (VIEW SERVER STATE).
std::string server_account(MssqlClient& client) {
  auto answer = client.query_text(kServiceAccountQuery);
  // A failed query, an absent value and an empty name all end in the general wording below. The
  // failure of this query is not passed on, so the caller still reports the BACKUP's refusal.
  if (answer && *answer && !(*answer)->empty()) {
    return fmt::format("SQL Server 的服务账户 {} ", **answer);
  }
  return "SQL Server 的服务账户";
}

// The BACKUP's refusal, told as who may not write where; the server's own words follow.
MssqlError refused_folder(MssqlClient& client, const std::filesystem::path& path,
                          const MssqlError& refusal) {
  return MssqlError::query(
      fmt::format("{}无法写入文件夹 {}，请让该账户可以在这个文件夹中创建文件: {}",
                  server_account(client), path.parent_path().string(), refusal.text));
}

// The file SQL Server wrote, as this program sees it; when it may not look, who may not where.
std::expected<std::uint64_t, MssqlError> written_size(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return static_cast<std::uint64_t>(info.st_size);
  // Taken before `read_refusal` runs, as calls made there may change errno.
  const std::string reason = std::strerror(errno);
  return std::unexpected(MssqlError::io(platform::read_refusal(path).value_or(reason)));
}

}  // namespace

std::expected<void, MssqlError> validate_database_name(std::string_view name) {
  const auto refused = [&] {
    return std::unexpected(MssqlError{MssqlError::Kind::invalid_database_name, std::string(name)});
  };
  // The limit counts bytes, not characters: 50 Chinese characters of 3 bytes each make 150 and are
  // refused.
  if (name.empty() || name.size() > kMaxDatabaseNameBytes) return refused();
  for (std::size_t i = 0; i < name.size();) {
    const Utf8CodePoint point = decode_utf8_at(name, i);
    if (point.length == 0 || is_control(point.code)) return refused();
    i += point.length;
  }
  return {};
}

// Adds no outer quotes or brackets; the caller writes them. With `c` as "]", "a]b" becomes "a]]b",
// which SQL Server reads back as "a]b" inside brackets.
std::string quote_sql_identifier(std::string_view text, char c) {
  std::string quoted;
  quoted.reserve(text.size());
  for (char ch : text) {
    quoted.push_back(ch);
    if (ch == c) quoted.push_back(ch);
  }
  return quoted;
}

// The name stands in brackets and the path in N'...', so each has its own closing character
// doubled. Both full kinds overwrite what the file holds (INIT, FORMAT). The differential and log
// statements name neither, so SQL Server's default applies and a backup set is added to a file
// that already exists.
std::string build_backup_statement(std::string_view database, std::string_view path,
                                   DbBackupKind kind, bool native_compression) {
  const std::string name = fmt::format("[{}]", quote_sql_identifier(database, ']'));
  const std::string file = quote_sql_identifier(path, '\'');
  // Carries its own comma and blank, so that the option list stays well formed either way: "WITH
  // COMPRESSION, CHECKSUM" or "WITH CHECKSUM".
  const std::string_view compression = native_compression ? "COMPRESSION, " : "";
  switch (kind) {
    case DbBackupKind::copy_full:
      return fmt::format(
          "BACKUP DATABASE {} TO DISK = N'{}' WITH COPY_ONLY, {}INIT, CHECKSUM, FORMAT", name, file,
          compression);
    case DbBackupKind::diff:
      return fmt::format("BACKUP DATABASE {} TO DISK = N'{}' WITH DIFFERENTIAL, {}CHECKSUM", name,
                         file, compression);
    case DbBackupKind::log:
      return fmt::format("BACKUP LOG {} TO DISK = N'{}' WITH {}CHECKSUM", name, file, compression);
    // Leaves the switch for the return below it, which also gives the function a result for a
    // value outside the enumeration.
    case DbBackupKind::full:
      break;
  }
  return fmt::format("BACKUP DATABASE {} TO DISK = N'{}' WITH {}INIT, CHECKSUM, FORMAT", name, file,
                     compression);
}

bool edition_compresses(std::string_view edition) {
  const std::string lower = lower_ascii(edition);
  return !lower.contains("express") && !lower.contains("web");
}

// An estimate of 0 makes the required space 0, so `check_free_space` then passes for every amount
// of free space.
std::uint64_t backup_size_estimate(std::optional<std::int64_t> answer) {
  return answer && *answer > 0 ? static_cast<std::uint64_t>(*answer) : 0;
}

std::expected<std::uint64_t, std::string> disk_free_bytes(const std::filesystem::path& folder) {
  std::filesystem::path measured = folder;
  std::error_code error;
  // Goes up one level only: when the parent is missing too, statvfs fails and so does the check.
  // The error code overload keeps a folder that cannot be examined from throwing.
  if (!std::filesystem::is_directory(folder, error) && folder.has_parent_path()) {
    measured = folder.parent_path();
  }
  struct statvfs info {};
  if (::statvfs(measured.c_str(), &info) != 0) return std::unexpected("查询磁盘可用空间失败");
  // f_bavail leaves out the blocks reserved for root, and f_frsize is the unit it is counted in.
  // Both are widened first, so that the product is formed in 64 bits.
  return std::uint64_t{info.f_bavail} * std::uint64_t{info.f_frsize};
}

std::expected<void, std::string> check_free_space(std::uint64_t free, std::uint64_t estimate) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // 1.1 times in whole numbers: an estimate of 10 GiB becomes 110, then 11 GiB required. Above
  // kMax / 11 the product would wrap round to a small number and let a full disk pass, so it is
  // held at kMax.
  const std::uint64_t times_eleven = estimate > kMax / 11 ? kMax : estimate * 11;
  const std::uint64_t required = times_eleven / 10;
  if (free >= required) return {};
  return std::unexpected(fmt::format("磁盘空间不足：备份预计需要约 {} GB，当前可用 {} GB",
                                     required / kGiB, free / kGiB));
}

std::expected<void, std::string> check_disk_space(const std::filesystem::path& folder,
                                                  std::uint64_t estimate) {
  auto free = disk_free_bytes(folder);
  if (!free) return std::unexpected(free.error());
  return check_free_space(*free, estimate);
}

std::expected<NativeBackup, MssqlError> mssql_backup_database(const DbSource& source,
                                                              const std::filesystem::path& path,
                                                              DbBackupKind kind) {
  if (auto valid = validate_database_name(source.database); !valid) {
    return std::unexpected(valid.error());
  }
  const std::string path_text = path.string();
  // The path becomes part of the statement's text. The refusal shows it through `lossy_text`, so
  // that the error itself is valid UTF-8.
  if (first_invalid_utf8(path_text)) {
    return std::unexpected(
        MssqlError{MssqlError::Kind::invalid_backup_path, lossy_text(path_text)});
  }
  if (path_text.contains('\'')) {
    return std::unexpected(MssqlError{MssqlError::Kind::invalid_backup_path, path_text});
  }
  auto client = mssql_connect_with_fallback(source);
  if (!client) return std::unexpected(client.error());
  auto edition = client->query_text("SELECT CAST(SERVERPROPERTY('Edition') AS NVARCHAR(128))");
  if (!edition) return std::unexpected(edition.error());
  const bool compression = edition_compresses(edition->value_or(""));
  // sys.master_files counts in pages of 8 KB, hence the 8192: 1280 pages give 10485760 bytes. The
  // cast to BIGINT comes before the SUM, which would overflow as INT for a large database, and
  // COALESCE turns a SUM over no rows into 0. The name is a string here, not an identifier, so the
  // single quote is doubled.
  auto size = client->query_i64(
      fmt::format("SELECT CAST(COALESCE(SUM(CAST(size AS BIGINT)), 0) * 8192 AS BIGINT) FROM "
                  "sys.master_files WHERE database_id = DB_ID(N'{}')",
                  quote_sql_identifier(source.database, '\'')));
  if (!size) return std::unexpected(size.error());
  // A bare file name has no folder to measure and goes on without the space check.
  if (path.has_parent_path()) {
    if (auto space = check_disk_space(path.parent_path(), backup_size_estimate(*size)); !space) {
      return std::unexpected(MssqlError::other(space.error()));
    }
  }
  const std::string statement =
      build_backup_statement(source.database, path_text, kind, compression);
  kLog.info("running BACKUP", {{"database", source.database},
                               {"kind", db_backup_kind_name(kind)},
                               {"native_compression", compression}});
  if (auto done = client->execute(statement); !done) {
    // The connection is used once more after the failed BACKUP, to ask which account the message
    // should name.
    if (server_may_not_write(done.error())) {
      return std::unexpected(refused_folder(*client, path, done.error()));
    }
    return std::unexpected(done.error());
  }
  auto written = written_size(path);
  if (!written) return std::unexpected(written.error());
  return NativeBackup{path, *written, kind, compression};
}

}  // namespace veltrin
