/*
 * Deletes leftover temporary backup files from "db_temp" and counts them. A file has to pass a
 * chain of tests, cheapest first: a regular file, a name that parses to a task id, no start under
 * way for that id, no record of it, and no writer. Doubt at any test keeps the file. The records
 * are loaded once per sweep, but the record file of each id is looked up anew for each candidate.
 */
#include "db/orphan_backup_files.h"

#include <array>
#include <set>
#include <system_error>

#include "db/db_backup_state.h"
#include "platform/file_held.h"
#include "util/logging.h"
#include "util/uuid.h"

namespace veltrin {
namespace {

const log::Logger kLog{"veltrin_lib::commands::db_cmd"};

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// "<%Y%m%d>_<%H%M%S>" at the end of `text`, which is cut off.
bool take_stamp(std::string_view& text) {
  constexpr std::size_t kStamp = 8 + 1 + 6;
  if (text.size() < kStamp) return false;
  const std::string_view stamp = text.substr(text.size() - kStamp);
  // Only the shape is tested, eight digits, "_" and six digits; whether they form a real date and
  // time is not.
  if (!all_digits(stamp.substr(0, 8)) || stamp[8] != '_' || !all_digits(stamp.substr(9))) {
    return false;
  }
  text.remove_suffix(kStamp);
  return true;
}

// The platform's answer decides when there is one. Only `unknown` falls through to the file's age:
// changed 59 minutes ago it counts as being written, after 61 minutes it does not. An unreadable
// time, or one in the future, also counts as being written.
bool nobody_writes(const std::filesystem::path& path) {
  switch (platform::file_writers(path)) {
    case platform::Writers::none:
      return true;
    case platform::Writers::writing:
    case platform::Writers::not_a_file:
      return false;
    case platform::Writers::unknown:
      break;
  }
  std::error_code error;
  const auto changed = std::filesystem::last_write_time(path, error);
  return !error && std::filesystem::file_time_type::clock::now() - changed >= kQuietForeignFile;
}

// The temporary files the records name, and the ids that have a record file at all.
struct Recorded {
  std::set<std::filesystem::path> paths;
  std::filesystem::path folder;

  bool names(const std::filesystem::path& file, const std::string& task_id) const {
    std::error_code error;
    // Paths are compared in normalized form, as `recorded` stores them. `error` is tested last,
    // after `exists` has set it: when the lookup itself fails, the file counts as recorded and
    // stays.
    return paths.contains(file.lexically_normal()) ||
           std::filesystem::exists(folder / (task_id + ".dbjson"), error) || error;
  }
};

Recorded recorded(const std::filesystem::path& data_folder) {
  Recorded found;
  found.folder = data_folder / "backup_state";
  for (const DbBackupState& state : list_db_states(found.folder))
    found.paths.insert(state.bak_path.lexically_normal());
  return found;
}

}  // namespace

// Read from the end, because the database name in front may hold underscores itself.
// "my_shop_diff_<stamp>_<id>.bak" loses the extension, then the id with its "_", then the stamp;
// "my_shop_diff_" is left and matches "_diff_".
std::optional<std::string> db_backup_file_task_id(std::string_view name) {
  constexpr std::size_t kId = 36;
  std::string_view rest = name;
  bool log_kind = false;
  if (rest.ends_with(".trn")) {
    log_kind = true;
  } else if (!rest.ends_with(".bak")) {
    return std::nullopt;
  }
  rest.remove_suffix(4);
  // The length is tested first, as the offsets below are unsigned and would wrap round for a short
  // name.
  if (rest.size() < kId + 1 || !is_uuid_text(rest.substr(rest.size() - kId)) ||
      rest[rest.size() - kId - 1] != '_') {
    return std::nullopt;
  }
  const std::string task_id(rest.substr(rest.size() - kId));
  rest.remove_suffix(kId + 1);
  if (!take_stamp(rest)) return std::nullopt;
  constexpr std::array<std::string_view, 4> kKinds = {"_copy_full_", "_full_", "_diff_", "_log_"};
  for (const std::string_view kind : kKinds) {
    // Equal sizes mean that nothing stands before the kind, so a rest of just "_diff_" has no
    // database name and gives none.
    if (!rest.ends_with(kind) || rest.size() == kind.size()) continue;
    if ((kind == "_log_") != log_kind) return std::nullopt;
    return task_id;
  }
  return std::nullopt;
}

std::size_t remove_orphaned_db_backup_files(const std::filesystem::path& data_folder,
                                            const TaskStarting& starting) {
  const std::filesystem::path folder = data_folder / "db_temp";
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return 0;
  std::optional<Recorded> records;  // read only when a file of ours is there
  std::size_t removed = 0;
  // Stepped with an error code: a folder that cannot be read on (a stale mount, EIO) ends the
  // sweep, never the program.
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (error) break;
    const std::filesystem::directory_entry& entry = *entries;
    std::error_code status_error;
    // `is_regular_file` follows links, so a link to a regular file needs the second test to be
    // left alone.
    if (!entry.is_regular_file(status_error) || entry.is_symlink(status_error)) continue;
    const auto task_id = db_backup_file_task_id(entry.path().filename().string());
    if (!task_id || starting(*task_id)) continue;
    if (!records) records = recorded(data_folder);
    if (records->names(entry.path(), *task_id) || !nobody_writes(entry.path())) continue;
    // False without an error means the file was already gone, which is neither counted nor logged.
    if (std::filesystem::remove(entry.path(), status_error)) {
      ++removed;
      kLog.info("removed orphaned database backup file", {{"path", entry.path().string()}});
    } else if (status_error) {
      kLog.warn("failed to remove orphaned database backup file",
                {{"path", entry.path().string()}, {"error", status_error.message()}});
    }
  }
  // Only a failed step of the iterator can have set `error` here: a failed opening returned above,
  // and the calls on single files use `status_error`.
  if (error) {
    kLog.warn("gave up sweeping the database backup folder: it cannot be read",
              {{"folder", folder.string()}, {"error", error.message()}});
  }
  return removed;
}

}  // namespace veltrin
