/*
 * Keeps one JSON record per download task in a folder, under a name built from the task id.
 * DownloadStateSaver limits how often a running task rewrites its record, and save_download_state
 * does the writing. A record goes when its task ends without failures, or in a sweep of records
 * last written before a given moment.
 */
#include "download/download_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "download/download_names.h"
#include "download/download_state_saver.h"
#include "util/atomic_file.h"
#include "util/file_io.h"
#include "util/json_stream.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStatePrefix = "dl_";
constexpr std::string_view kStateSuffix = ".json";

// The reverse of download_state_path. The middle must be a task id, so the sweep leaves other
// files in the folder alone, such as "dl_notes.json".
bool is_state_file_name(std::string_view name) {
  if (!name.starts_with(kStatePrefix) || !name.ends_with(kStateSuffix)) return false;
  name.remove_prefix(kStatePrefix.size());
  name.remove_suffix(kStateSuffix.size());
  return is_task_id_text(name);
}

bool last_written_before(const fs::directory_entry& entry, fs::file_time_type moment) {
  std::error_code error;
  // Looks at the entry itself, so a symbolic link is not followed and does not count. When the
  // status or the time cannot be read the answer is false, and the entry stays.
  if (entry.symlink_status(error).type() != fs::file_type::regular) return false;
  const auto written = fs::last_write_time(entry.path(), error);
  return !error && written < moment;
}

}  // namespace

std::filesystem::path download_state_path(const std::filesystem::path& folder,
                                          std::string_view task_id) {
  return folder / fmt::format("{}{}{}", kStatePrefix, task_id, kStateSuffix);
}

std::expected<void, std::string> save_download_state(const std::filesystem::path& folder,
                                                     const DownloadTask& task) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(system_failure("create folder", folder, error.value()));
  // Streamed a file's entry at a time: a restore of 100,000 files never holds its record whole.
  return write_file_atomic_from(
      download_state_path(folder, task.task_id),
      [&](const PieceWriter& write) {
        return write_pretty_with_list(
            record_frame(task), "files", task.files.size(),
            [&](std::size_t i) { return std::expected<Json, std::string>(to_json(task.files[i])); },
            write);
      },
      0600);
}

void DownloadStateSaver::save(const DownloadTask& task, bool force) {
  const auto now = std::chrono::steady_clock::now();
  // The first save and a forced one go through at once. Otherwise the pause since the end of the
  // last save must reach the longer of kInterval and kWorkShare times what that save took, so
  // large records that are slow to write are written less often.
  if (!force && saved_ &&
      now - *saved_ <
          std::max<std::chrono::steady_clock::duration>(kInterval, kWorkShare * last_save_)) {
    return;
  }
  (void)save_download_state(folder_, task);
  // Set whether or not the write worked, so a failed save also holds back the next unforced one.
  saved_ = std::chrono::steady_clock::now();
  last_save_ = *saved_ - now;
}

std::expected<void, std::string> remove_download_state(const std::filesystem::path& folder,
                                                       std::string_view task_id) {
  const auto path = download_state_path(folder, task_id);
  std::error_code error;
  // A record that is already gone counts as removed.
  if (!std::filesystem::remove(path, error) && error &&
      error != std::errc::no_such_file_or_directory) {
    return std::unexpected(system_failure("remove", path, error.value()));
  }
  return {};
}

std::size_t remove_stale_download_states(const std::filesystem::path& folder,
                                         std::filesystem::file_time_type written_before) {
  std::size_t removed = 0;
  std::error_code error;
  // A folder that cannot be opened gives 0, and an error while stepping ends the sweep with the
  // count so far.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (!is_state_file_name(it->path().filename().native())) continue;
    if (!last_written_before(*it, written_before)) continue;
    // Kept apart from the loop's own error, so one file that cannot be removed does not end the
    // sweep.
    std::error_code ignored;
    if (fs::remove(it->path(), ignored)) ++removed;
  }
  return removed;
}

}  // namespace veltrin
