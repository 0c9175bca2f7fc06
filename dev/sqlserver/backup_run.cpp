/*
 * run_backup plays out one parsed BACKUP statement against a scenario: it looks up the database,
 * refuses what that database's configured failure rules out, creates the file under the scenario's
 * account, fills it with generated bytes and words the answer as SQL Server does. A refusal
 * carries its cause first and error 3013 last. A successful outcome hands the still open
 * descriptor to the caller; a failed one holds no descriptor, and describes a file only when half
 * of one was written on purpose.
 */
#include "sqlserver/backup_run.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "sqlserver/file_account.h"
#include "util/logging.h"

namespace veltrin::dev {
namespace {

constexpr std::uint64_t kPageSize = 8192;
const log::Logger kLog{"veltrin_dev::sqlserver"};

using tds::ServerMessage;

ServerMessage error(std::int32_t number, std::string text) {
  return ServerMessage{true, number, 1, 16, std::move(text)};
}

ServerMessage info(std::int32_t number, std::string text) {
  return ServerMessage{false, number, 1, 0, std::move(text)};
}

// Copy-only and differential backups are options of BACKUP DATABASE, so only the log kind has
// wording of its own.
std::string_view statement_name(BackupKind kind) {
  return kind == BackupKind::log ? "BACKUP LOG" : "BACKUP DATABASE";
}

BackupOutcome refused(BackupKind kind, ServerMessage cause) {
  BackupOutcome outcome;
  outcome.failed = true;
  outcome.messages.push_back(std::move(cause));
  outcome.messages.push_back(
      error(3013, std::string(statement_name(kind)) + " is terminating abnormally."));
  return outcome;
}

// Windows' words for the common causes, as SQL Server on Linux reports them too.
std::string operating_system_error(int err) {
  if (err == ENOENT || err == ENOTDIR) return "3(The system cannot find the path specified.)";
  if (err == EACCES || err == EPERM || err == EROFS) return "5(Access is denied.)";
  if (err == ENOSPC) return "112(There is not enough space on the disk.)";
  // Any other errno keeps its Linux number and text, so EISDIR reads "21(Is a directory)".
  return std::to_string(err) + "(" + std::strerror(err) + ")";
}

ServerMessage cannot_open(const std::string& path, const std::string& os_error) {
  return error(
      3201, "Cannot open backup device '" + path + "'. Operating system error " + os_error + ".");
}

std::string rate_text(std::uint64_t pages, std::uint64_t bytes, double seconds) {
  // Keeps the division below finite when the clock saw almost no time pass. 10485760 bytes are
  // 1280 pages, and over 2 seconds they read as 5.000 MB/sec.
  seconds = std::max(seconds, 0.001);
  char text[160];
  std::snprintf(text, sizeof text,
                "successfully processed %llu pages in %.3f seconds (%.3f MB/sec).",
                static_cast<unsigned long long>(pages), seconds,
                static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds);
  return text;
}

std::vector<ServerMessage> success_messages(const BackupStatement& statement,
                                            const std::string& database, std::uint64_t bytes,
                                            double seconds) {
  // Rounds up, so a last partial page counts: 8193 bytes are 2 pages, and 0 bytes are none.
  const std::uint64_t pages = (bytes + kPageSize - 1) / kPageSize;
  auto processed = [&](std::uint64_t count, const std::string& file) {
    return info(4035, "Processed " + std::to_string(count) + " pages for database '" + database +
                          "', file '" + file + "' on file 1.");
  };
  std::vector<ServerMessage> messages;
  if (statement.kind == BackupKind::log) {
    messages.push_back(processed(pages, database + "_log"));
    messages.push_back(info(3014, "BACKUP LOG " + rate_text(pages, bytes, seconds)));
    return messages;
  }
  // At most two pages are credited to the log file, and never more than there are, so the unsigned
  // subtraction below cannot wrap: 10 pages split into 8 and 2, a single page into 0 and 1.
  const std::uint64_t log_pages = std::min<std::uint64_t>(2, pages);
  messages.push_back(processed(pages - log_pages, database));
  messages.push_back(processed(log_pages, database + "_log"));
  const std::string name = statement.kind == BackupKind::differential
                               ? "BACKUP DATABASE WITH DIFFERENTIAL "
                               : "BACKUP DATABASE ";
  messages.push_back(info(3014, name + rate_text(pages, bytes, seconds)));
  return messages;
}

// Decides before any file is touched. A failure tied to one kind of backup lets the others
// through: a simple_recovery database refuses BACKUP LOG but still takes a full backup.
// cannot_open is not refused here, because run_backup first has to leave a partial file for it.
std::optional<ServerMessage> scenario_refusal(const BackupStatement& statement,
                                              BackupFailure failure) {
  if (failure == BackupFailure::no_database) {
    return error(911, "Database '" + statement.database +
                          "' does not exist. Make sure that the name is entered correctly.");
  }
  if (failure == BackupFailure::simple_recovery && statement.kind == BackupKind::log) {
    return error(4208,
                 "The statement BACKUP LOG is not allowed while the recovery model is SIMPLE. Use "
                 "BACKUP DATABASE or change the recovery model using ALTER DATABASE.");
  }
  if (failure == BackupFailure::no_full_backup && statement.kind == BackupKind::differential) {
    return error(3035, "Cannot perform a differential backup for database \"" + statement.database +
                           "\", because a current database backup does not exist. Perform a "
                           "full database backup by reissuing BACKUP DATABASE, omitting the WITH "
                           "DIFFERENTIAL option.");
  }
  return std::nullopt;
}

// Size and hash are those of the whole file, so after a backup added to an existing file they also
// cover what was there before.
Json file_json(const BackupStatement& statement, const std::string& database,
               const WrittenFile& written, bool partial) {
  return Json{{"path", statement.path},
              {"database", database},
              {"kind", std::string(backup_kind_name(statement.kind))},
              {"compression", statement.compression},
              {"size", written.size},
              {"sha256", written.sha256},
              {"partial", partial}};
}

// The file as the server's account creates it: that account's rights decide whether it may.
std::expected<UniqueFd, int> create_file(const SqlScenario& scenario, const std::string& path,
                                         int flags) {
  // Stays in force until this function returns, which covers both the open and the fchmod. Later
  // writes go through the descriptor and need no further rights, since Linux checks them when the
  // file is opened.
  std::optional<FileAccountScope> as_account;
  if (!scenario.account.empty()) {
    auto entered = FileAccountScope::enter(scenario.account);
    if (!entered) {
      kLog.warn("cannot write as the scenario's account", {{"error", entered.error()}});
      // Reaches the client as "5(Access is denied.)"; the real reason is only in the log.
      return std::unexpected(EPERM);
    }
    as_account.emplace(std::move(*entered));
  }
  UniqueFd file(::open(path.c_str(), flags, scenario.file_mode));
  // errno is copied into the result before as_account's destructor runs, whose system calls could
  // overwrite it.
  if (!file.valid()) return std::unexpected(errno);
  // The mode as asked, whatever the process's umask.
  (void)::fchmod(file.get(), scenario.file_mode);
  return file;
}

}  // namespace

BackupOutcome run_backup(const SqlScenario& scenario, const BackupStatement& statement,
                         const std::function<void()>& paused) {
  const auto found = find_database(scenario, statement.database);
  const BackupFailure failure = found ? found->second.failure : BackupFailure::no_database;
  // A database that was not found counts as no_database, which is refused for every kind of
  // backup, so found can be dereferenced from here on.
  if (auto refusal = scenario_refusal(statement, failure)) {
    return refused(statement.kind, std::move(*refusal));
  }
  const std::string& database = found->first;
  const auto started = std::chrono::steady_clock::now();
  // Read access is needed besides write access because append_backup_bytes also hashes what the
  // file already holds. Without O_TRUNC that content stays and the new backup is added to it.
  const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (statement.overwrite ? O_TRUNC : 0);
  auto created = create_file(scenario, statement.path, flags);
  if (!created) {
    return refused(statement.kind,
                   cannot_open(statement.path, operating_system_error(created.error())));
  }
  UniqueFd file = std::move(*created);
  // This failure leaves a file behind: half the configured size is written, and the client is then
  // told that the device could not be opened.
  const bool partial = failure == BackupFailure::cannot_open;
  const std::uint64_t size = partial ? found->second.backup_size / 2 : found->second.backup_size;
  std::uint64_t first = 0;
  if (found->second.pause) {
    // The two writes always add up to size, odd sizes included: 1001 bytes are written as 500
    // before the pause and 501 after it.
    first = size / 2;
    auto half = append_backup_bytes(file.get(), first, scenario.seed, database, scenario.content);
    if (!half) return refused(statement.kind, cannot_open(statement.path, half.error()));
    paused();
  }
  // The result of this call describes the finished file, the first half included, as it hashes
  // everything already there. The result of the first call is needed only for its error.
  auto written =
      append_backup_bytes(file.get(), size - first, scenario.seed, database, scenario.content);
  if (!written) return refused(statement.kind, cannot_open(statement.path, written.error()));
  BackupOutcome outcome;
  outcome.file = file_json(statement, database, *written, partial);
  if (partial) {
    // refused builds a fresh outcome, so the file's description is moved over to it. The
    // descriptor is not, and closes on return.
    BackupOutcome failed =
        refused(statement.kind, cannot_open(statement.path, operating_system_error(EACCES)));
    failed.file = std::move(outcome.file);
    return failed;
  }
  // The time runs from before the file was created, so a pause lowers the reported rate.
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - started;
  // Uses the bytes this statement wrote, not the size of the file, which may hold earlier backups.
  outcome.messages = success_messages(statement, database, size, seconds.count());
  outcome.open_file = std::move(file);
  return outcome;
}

}  // namespace veltrin::dev
