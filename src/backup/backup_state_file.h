#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_state.h"

namespace veltrin {

// The text of task `task_id`'s record file at `file`; nullopt when there is none (also for an id
// that is not a plain file name, or a path whose attributes cannot be read).
std::expected<std::optional<std::string>, std::string> read_task_record(
    std::string_view task_id, const std::filesystem::path& file);

// Deletes the record file; none there (or an id that names no file) is no error.
std::expected<void, std::string> remove_task_record(std::string_view task_id,
                                                    const std::filesystem::path& file);

// A task's record file in `folder` (made when missing) replaced whole and owner-only: records
// name the user's files and storage keys. Refuses an id that is not a plain file name.
std::expected<void, std::string> save_task_record(const std::filesystem::path& folder,
                                                  std::string_view task_id,
                                                  const std::filesystem::path& file,
                                                  std::string_view text);

// What write_backup_record wrote: the text's SHA-256 (hex) and length, never the text itself.
struct WrittenRecord {
  std::string sha256;
  std::uint64_t bytes = 0;
};
// save_backup_state, streamed to the file (a task of many files never holds its record's text),
// that tells what it wrote. The task's journal is removed first.
std::expected<WrittenRecord, std::string> write_backup_record(const std::filesystem::path& folder,
                                                              const BackupState& state);
// Creates the folder if needed and replaces "<task_id>.json" whole (temporary file + rename).
// Refuses a task id that is not a plain file name and an absolute path that is not UTF-8.
std::expected<void, std::string> save_backup_state(const std::filesystem::path& folder,
                                                   const BackupState& state);
// The record with its journal's changes replayed, when there is a journal that follows this very
// record (see backup_checkpoint.h). nullopt when there is no such file (or the id names no file). A
// file that does not read as a record, or whose task_id is not `task_id`, is an error: "<reason> at
// line L column C" for record faults, "stream did not contain valid UTF-8" for text that is not
// UTF-8.
std::expected<std::optional<BackupState>, std::string> load_backup_state(
    const std::filesystem::path& folder, std::string_view task_id);
// Every "*.json" record in the folder that loads (journals replayed), in directory order;
// unreadable files, files whose task_id differs from their name and a missing folder are silently
// left out.
std::vector<BackupState> list_backup_states(const std::filesystem::path& folder);
// The record and its journal; a missing file is no error.
std::expected<void, std::string> remove_backup_state(const std::filesystem::path& folder,
                                                     std::string_view task_id);

}  // namespace veltrin
