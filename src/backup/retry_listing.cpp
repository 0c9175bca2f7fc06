#include "backup/retry_listing.h"

#include <algorithm>
#include <set>

#include "backup/backup_state_file.h"
#include "backup/key_check.h"

namespace veltrin {
namespace {

// A task stopped midway in this process (its credentials ran out) is resumed by the page run
// that follows it; offering it here as well could start it twice. One stopped by the end of an
// earlier process has no one else to resume it.
bool left_to_its_own_run(const BackupTaskStore& store, const BackupState& state) {
  return store.has_run(state.task_id) && std::ranges::any_of(state.files, is_interrupted_file);
}

}  // namespace

std::vector<RetryableFileBackup> list_retryable_backups(
    const BackupTaskStore& store, const std::filesystem::path& folder, std::string_view prefix,
    const std::optional<std::string>& key_check) {
  const auto busy = store.busy_ids();
  const std::set<std::string> running(busy.begin(), busy.end());
  std::vector<RetryableFileBackup> items;
  for (auto& state : list_backup_states(folder)) {
    if (key_check && refuses_master_key(state, *key_check)) continue;
    if (left_to_its_own_run(store, state)) continue;
    if (auto item = retryable_backup_item(running, prefix, std::move(state))) {
      items.push_back(std::move(*item));
    }
  }
  return items;
}

}  // namespace veltrin
