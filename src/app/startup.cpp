#include "app/startup.h"

#include <algorithm>

#include "app/starting_tasks.h"
#include "crypto/file_encryption.h"
#include "db/orphan_backup_files.h"
#include "download/download_names.h"
#include "download/download_state.h"
#include "util/atomic_file.h"
#include "util/logging.h"
#include "util/temporary_folders.h"

namespace veltrin {
namespace {

const log::Logger kLog{"veltrin"};

// Set as the program loads, before any of its files is written.
const std::filesystem::file_time_type kProcessStarted =
    std::filesystem::file_time_type::clock::now();

bool is_temporary_of_ours(std::string_view name) {
  return is_atomic_temporary_name(name) || is_staged_output_name(name) ||
         parse_temporary_name(name).has_value();
}

}  // namespace

bool is_autostart_launch(std::span<const std::string> arguments) {
  return std::ranges::find(arguments, std::string_view("--autostart")) != arguments.end();
}

void ensure_autostart_enabled(const platform::AutostartEntry& autostart) {
  const auto enabled = autostart.is_enabled();
  if (!enabled) {
    kLog.warn("failed to inspect autostart status", {{"error", enabled.error()}});
    return;
  }
  if (*enabled) return;
  if (auto r = autostart.enable(); !r)
    kLog.warn("failed to enable autostart", {{"error", r.error()}});
}

void remove_stale_state_files(const std::filesystem::path& data_folder) {
  const std::filesystem::path downloads = data_folder / "download_state";
  std::size_t removed = 0;
  for (const auto& folder : {data_folder, data_folder / "backup_state", downloads})
    removed += remove_stale_atomic_temporaries(folder, kProcessStarted);
  removed += remove_stale_download_states(downloads, kProcessStarted);
  // What killed runs left in the users' folders: restores and file encryption.
  const std::filesystem::path noted = data_folder / "temporary_folders";
  removed += remove_temporaries_of_ended_runs(noted, is_temporary_of_ours, kProcessStarted);
  TemporaryFolders::note_in(noted);
  // What SQL Server was still writing for a start that the end of the process cut off.
  removed += remove_orphaned_db_backup_files(data_folder, [](std::string_view id) {
    return StartingTaskRegistry::instance().is_starting(id);
  });
  if (removed > 0)
    kLog.info("removed files left by an earlier run", {{"count", std::to_string(removed)}});
}

}  // namespace veltrin
