#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "backup/backup_state.h"
#include "backup/state_change.h"
#include "util/file_io.h"

namespace veltrin {

// A running file backup's record on disk. The record file, "<task_id>.json", is written whole
// only now and then; each change in between is appended to a journal, "<task_id>.journal",
// whose first line names the record it follows: {"base": <SHA-256 of the record's text, hex>}.
// A reader replays a journal only on that very record, so a crash between a new record and its
// new journal leaves the older journal unused, never replayed on a record that already holds it.
// The journal is written whole again once it outweighs the record, so the bytes written stay in
// proportion to the work, whatever the number of files.
// Appends are not synced one by one: a killed process loses none of them, a power cut at most
// those of the last second. Called under the task's lock.
class BackupCheckpoint {
 public:
  static constexpr std::uint64_t kMinJournalBytes = 1 << 20;
  static constexpr std::chrono::seconds kSyncInterval{1};

  BackupCheckpoint(std::filesystem::path folder, std::string task_id);

  // `state` already holds `change`. With `sync_later`, a sync of the journal that falls due is
  // left to the caller, on the descriptor put there, to run once the task's lock is released.
  std::expected<void, std::string> record(const BackupState& state, const StateChange& change,
                                          UniqueFd* sync_later = nullptr);
  // Writes the record whole and starts an empty journal after it.
  std::expected<void, std::string> save_whole(const BackupState& state);
  // Writes the record whole and removes the journal: the record file alone tells where the task
  // stands, as it does for every task that is not running.
  std::expected<void, std::string> settle(const BackupState& state);

 private:
  std::expected<void, std::string> append(std::string line, UniqueFd* sync_later);

  std::filesystem::path folder_;
  std::string task_id_;
  std::filesystem::path journal_path_;  // named in every append's failure text, so made once
  UniqueFd journal_;
  std::uint64_t journal_bytes_ = 0;
  std::uint64_t record_bytes_ = 0;
  std::chrono::steady_clock::time_point synced_;
};

std::filesystem::path journal_path(const std::filesystem::path& folder, std::string_view task_id);

// Applies to `state`, read from `record_text`, the journal of its task when that journal follows
// this record; stops at the first line that does not read or apply (a line cut off by a crash).
// Gives how many changes were applied.
std::size_t replay_journal(const std::filesystem::path& folder, std::string_view task_id,
                           std::string_view record_text, BackupState& state);

// The journal's first line for a record of this text, or of the text with this SHA-256 (hex).
std::string journal_base_line(std::string_view record_text);
std::string journal_base_line_of(std::string_view record_sha256);

}  // namespace veltrin
