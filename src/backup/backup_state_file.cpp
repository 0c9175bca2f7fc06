#include "backup/backup_state_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "backup/backup_checkpoint.h"
#include "backup/backup_state_reader.h"
#include "backup/backup_state_text.h"
#include "crypto/digest.h"
#include "util/atomic_file.h"
#include "util/encoding.h"
#include "util/file_io.h"

namespace veltrin {
namespace {

std::filesystem::path state_path(const std::filesystem::path& folder, std::string_view task_id) {
  return folder / (std::string(task_id) + ".json");
}

bool attributes_readable(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The base name of a record file: the name has the extension "json" exactly (after its last
// dot, a leading dot alone not counting).
std::optional<std::string_view> record_file_stem(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "json") {
    return std::nullopt;
  }
  return name.substr(0, dot);
}

// The folder a record goes to, made when missing, for an id that names a plain file.
std::expected<void, std::string> ready_for_record(const std::filesystem::path& folder,
                                                  std::string_view task_id) {
  if (!is_plain_task_id(task_id)) {
    return std::unexpected("task id is not a plain file name: refusing to save its state");
  }
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(system_failure("create folder", folder, error.value()));
  return {};
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read_task_record(
    std::string_view task_id, const std::filesystem::path& file) {
  if (!is_plain_task_id(task_id) || !attributes_readable(file)) return std::nullopt;
  return read_file_if_present(file);
}

std::expected<void, std::string> remove_task_record(std::string_view task_id,
                                                    const std::filesystem::path& file) {
  if (!is_plain_task_id(task_id) || !attributes_readable(file)) return {};
  if (::unlink(file.c_str()) != 0) return std::unexpected(system_failure("remove", file, errno));
  return {};
}

std::expected<void, std::string> save_task_record(const std::filesystem::path& folder,
                                                  std::string_view task_id,
                                                  const std::filesystem::path& file,
                                                  std::string_view text) {
  if (auto ready = ready_for_record(folder, task_id); !ready) return ready;
  return write_file_atomic(file, text, 0600);
}

std::expected<WrittenRecord, std::string> write_backup_record(const std::filesystem::path& folder,
                                                              const BackupState& state) {
  // Checked before the journal goes, since a record that cannot be written must not lose it.
  if (auto writable = check_state_text(state); !writable) {
    return std::unexpected(writable.error());
  }
  if (auto ready = ready_for_record(folder, state.task_id); !ready) {
    return std::unexpected(ready.error());
  }
  // The journal goes first: whatever the moment of a crash, no journal is left beside a record
  // that already holds its changes, only an older record at worst.
  const std::filesystem::path journal = journal_path(folder, state.task_id);
  if (::unlink(journal.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(system_failure("remove", journal, errno));
  Sha256 hash;
  std::uint64_t bytes = 0;
  auto saved = write_file_atomic_from(
      state_path(folder, state.task_id),
      [&](const PieceWriter& write) {
        return write_state_text(state, [&](std::string_view piece) {
          hash.update(as_bytes(piece));
          bytes += piece.size();
          return write(piece);
        });
      },
      0600);
  if (!saved) return std::unexpected(saved.error());
  return WrittenRecord{hex_encode(hash.finish()), bytes};
}

std::expected<void, std::string> save_backup_state(const std::filesystem::path& folder,
                                                   const BackupState& state) {
  auto written = write_backup_record(folder, state);
  if (!written) return std::unexpected(written.error());
  return {};
}

std::expected<std::optional<BackupState>, std::string> load_backup_state(
    const std::filesystem::path& folder, std::string_view task_id) {
  auto text = read_task_record(task_id, state_path(folder, task_id));
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<BackupState>{};
  auto state = parse_state(**text);
  if (!state) return std::unexpected(state.error());
  // Saves go to the file of the recorded id: a copied or renamed file would make two tasks
  // write one state, so it is refused.
  if (state->task_id != task_id) return std::unexpected("task id does not match its state file");
  replay_journal(folder, task_id, **text, *state);
  return std::optional<BackupState>(std::move(*state));
}

std::vector<BackupState> list_backup_states(const std::filesystem::path& folder) {
  std::vector<BackupState> states;
  std::error_code error;
  std::filesystem::directory_iterator entry(folder, error);
  for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    const std::string name = entry->path().filename().native();
    const auto stem = record_file_stem(name);
    if (!stem || !is_plain_task_id(*stem)) continue;
    auto text = read_file_if_present(entry->path());
    if (!text || !*text) continue;
    auto state = parse_state(**text);
    if (!state || state->task_id != *stem) continue;
    replay_journal(folder, *stem, **text, *state);
    states.push_back(std::move(*state));
  }
  return states;
}

std::expected<void, std::string> remove_backup_state(const std::filesystem::path& folder,
                                                     std::string_view task_id) {
  if (auto removed = remove_task_record(task_id, journal_path(folder, task_id)); !removed)
    return removed;
  return remove_task_record(task_id, state_path(folder, task_id));
}

}  // namespace veltrin
