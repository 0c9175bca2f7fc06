/*
 * Records a running backup's progress by appending one JSON line per change to a journal, and
 * falls back to writing the whole state when no journal is open or the journal has grown too
 * large. A whole write puts the record down first and then starts a journal whose first line
 * carries that record's hash. Replay rebuilds the same first line from the record text and applies
 * the lines after it only on an exact match.
 */
#include "backup/backup_checkpoint.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "backup/backup_state_file.h"
#include "backup/backup_state_reader.h"
#include "backup/backup_state_text.h"
#include "crypto/digest.h"
#include "util/atomic_file.h"
#include "util/encoding.h"
#include "util/json.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;

// A journal that follows no record file of its own is of no use to anyone.
std::expected<UniqueFd, std::string> start_journal(const fs::path& path, std::string_view header) {
  const fs::path temporary = atomic_temporary_path(path);
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(system_failure("create", temporary, errno));
  // Held while it is written, so a clean-up never takes it for a leftover.
  (void)::flock(fd.get(), LOCK_EX | LOCK_NB);
  auto written = write_all(fd.get(), as_bytes(header), temporary);
  // The header is complete before the file takes its final name, and the rename replaces an older
  // journal in one step. The open descriptor follows the file, so later appends through it reach
  // the renamed journal.
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0)
    written = std::unexpected(system_failure("rename", path, errno));
  if (!written) {
    ::unlink(temporary.c_str());
    return std::unexpected(written.error());
  }
  return fd;
}

// Takes one line off the front of `text`, without its break. "a\nb" gives "a", then an empty view,
// and "b" is dropped.
std::string_view next_line(std::string_view& text) {
  const std::size_t end = text.find('\n');
  // A last line without its break was cut off.
  if (end == std::string_view::npos) {
    text = {};
    return {};
  }
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(end + 1);
  return line;
}

}  // namespace

fs::path journal_path(const fs::path& folder, std::string_view task_id) {
  return folder / (std::string(task_id) + ".journal");
}

// The path is built from the members, not from the moved-from parameters, so `folder_` and
// `task_id_` must stay declared before `journal_path_`.
BackupCheckpoint::BackupCheckpoint(fs::path folder, std::string task_id)
    : folder_(std::move(folder)),
      task_id_(std::move(task_id)),
      journal_path_(journal_path(folder_, task_id_)) {}

std::string journal_base_line(std::string_view record_text) {
  return journal_base_line_of(sha256_hex(as_bytes(record_text)));
}

std::string journal_base_line_of(std::string_view record_sha256) {
  return dump_json(Json{{"base", record_sha256}}) + "\n";
}

std::expected<void, std::string> BackupCheckpoint::record(const BackupState& state,
                                                          const StateChange& change,
                                                          UniqueFd* sync_later) {
  // The size is checked before the append, so the last line may overshoot. A 300 KB record lets
  // its journal pass 1 MiB, a 5 MB record 5 MB.
  if (!journal_.valid() || journal_bytes_ > std::max(kMinJournalBytes, record_bytes_))
    return save_whole(state);
  auto line = state_change_text(change);
  if (!line) return std::unexpected(line.error());
  line->push_back('\n');
  if (auto appended = append(std::move(*line), sync_later); !appended) {
    // The record on disk no longer follows the task; the next change writes it whole.
    journal_.reset();
    return appended;
  }
  return {};
}

std::expected<void, std::string> BackupCheckpoint::append(std::string line, UniqueFd* sync_later) {
  if (auto written = write_all(journal_.get(), as_bytes(line), journal_path_); !written) {
    return written;
  }
  journal_bytes_ += line.size();
  const auto now = std::chrono::steady_clock::now();
  if (now - synced_ >= kSyncInterval) {
    synced_ = now;
    // A duplicate stays usable even if `journal_` is closed before the caller syncs. If
    // duplicating fails, the sync runs here instead.
    if (sync_later != nullptr) {
      *sync_later = UniqueFd(::fcntl(journal_.get(), F_DUPFD_CLOEXEC, 0));
      if (sync_later->valid()) return {};
    }
    if (::fdatasync(journal_.get()) != 0)
      return std::unexpected(system_failure("sync", journal_path_, errno));
  }
  return {};
}

std::expected<void, std::string> BackupCheckpoint::save_whole(const BackupState& state) {
  // Closed first, so a failure below leaves no open journal and the next record() tries a whole
  // write again.
  journal_.reset();
  auto written = write_backup_record(folder_, state);
  if (!written) return std::unexpected(written.error());
  const std::string header = journal_base_line_of(written->sha256);
  auto journal = start_journal(journal_path_, header);
  if (!journal) return std::unexpected(journal.error());
  journal_ = std::move(*journal);
  journal_bytes_ = header.size();
  record_bytes_ = written->bytes;
  synced_ = std::chrono::steady_clock::now();
  return {};
}

std::expected<void, std::string> BackupCheckpoint::settle(const BackupState& state) {
  journal_.reset();
  return save_backup_state(folder_, state);
}

std::size_t replay_journal(const fs::path& folder, std::string_view task_id,
                           std::string_view record_text, BackupState& state) {
  auto journal = read_file_if_present(journal_path(folder, task_id));
  if (!journal || !*journal) return 0;
  std::string_view rest = **journal;
  const std::string base = journal_base_line(record_text);
  if (!rest.starts_with(base)) return 0;
  rest.remove_prefix(base.size());
  std::size_t applied = 0;
  while (!rest.empty()) {
    const std::string_view line = next_line(rest);
    if (line.empty()) break;
    auto change = parse_state_change(line);
    // Each change was made on top of the ones before it, so nothing after a bad line is applied.
    if (!change || !apply_state_change(state, *change)) break;
    ++applied;
  }
  return applied;
}

}  // namespace veltrin
