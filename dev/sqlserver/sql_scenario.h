#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "sqlserver/backup_file.h"
#include "sqlserver/encryption_choice.h"
#include "util/json.h"

namespace veltrin::dev {

// How one of the fixed queries answers: its value, a NULL, or no row at all. In JSON: the value,
// null, or {"noRow": true}.
enum class AnswerForm { value, null, no_row };

struct TextAnswer {
  AnswerForm form = AnswerForm::value;
  std::string value;
};

struct NumberAnswer {
  AnswerForm form = AnswerForm::value;
  std::int64_t value = 0;
};

// How BACKUP of one database fails, by the error SQL Server raises; in JSON "none" or the number.
//   3201  the backup device cannot be opened, after part of the file was written
//   911   the database does not exist
//   4208  BACKUP LOG under the SIMPLE recovery model (log backups only)
//   3035  no full backup to base a differential on (differential backups only)
enum class BackupFailure {
  none = 0,
  cannot_open = 3201,
  no_database = 911,
  simple_recovery = 4208,
  no_full_backup = 3035
};

struct DatabaseSetup {
  NumberAnswer size_estimate;     // what the sys.master_files query gives, in bytes
  std::uint64_t backup_size = 0;  // the bytes BACKUP writes
  BackupFailure failure = BackupFailure::none;
  // BACKUP writes half the file and then waits, the file open, until this is set false again
  // (or the stand-in stops): a client can be killed in the middle of it.
  bool pause = false;
};

// Ordered by name without regard to case, as SQL Server's default collation compares names.
struct Caseless {
  bool operator()(std::string_view a, std::string_view b) const;
};

// How "broken-tls" breaks a handshake once the client's hello is in: by closing the connection,
// or by answering bytes that are no TLS record. FreeTDS words the two differently.
enum class TlsBreak { close, garbage };

// Everything a test sets; POST /scenario replaces the members it names.
struct SqlScenario {
  tds::EncryptionMode encryption = tds::EncryptionMode::tls;
  TlsBreak tls_break = TlsBreak::close;
  std::string user;
  std::string password;
  // The keys integrated (Kerberos) logins are accepted with; empty: the environment's keytab.
  std::string keytab;
  TextAnswer version;
  TextAnswer edition;
  TextAnswer default_backup_path;
  std::map<std::string, DatabaseSetup, Caseless> databases;
  std::uint64_t seed = 0;
  BackupContent content = BackupContent::random;
  double hold_seconds = 0;
  // The account BACKUP writes files as, as a server that runs as its own service account does:
  // its rights decide where it may write, and it owns what it writes (the stand-in must run as
  // root). Empty: the stand-in's own. Also the service account the server reports.
  std::string account;
  // The permissions of a file BACKUP creates.
  unsigned file_mode = 0644;
  // Named instances the SQL Browser answers for, each with its TCP port (0: this stand-in's).
  std::map<std::string, int, Caseless> instances;
};

inline constexpr std::uint64_t kMiB = 1024 * 1024;

// User "sa" with "Passw0rd!", SQL Server 2022 Developer Edition, backups in `backup_folder`,
// one database "Sales" (48 MiB estimated, a 40 MiB backup) and one instance "VELTRINSQL".
SqlScenario default_scenario(const std::filesystem::path& backup_folder);

// The password is shown by its length only.
Json scenario_json(const SqlScenario& scenario);

// `changes` is an object whose members replace those of `current`; an unknown member, or one of
// the wrong form, refuses the whole change with a text saying which.
std::expected<SqlScenario, std::string> merge_scenario(SqlScenario current, const Json& changes);

// The database named so, ignoring case, with its name as configured.
std::optional<std::pair<std::string, DatabaseSetup>> find_database(const SqlScenario& scenario,
                                                                   std::string_view name);

}  // namespace veltrin::dev
