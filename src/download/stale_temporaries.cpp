/*
 * Finds temporaries that other tasks left in a target's folder and removes those belonging to that
 * target. The first request for a folder scans it and caches the matches; later requests work from
 * that cache, under one mutex.
 */
#include "download/stale_temporaries.h"

#include <system_error>

namespace veltrin {
namespace {

namespace fs = std::filesystem;

// `symlink_status` does not follow links, so a link to a regular file does not count as plain, nor
// does a path whose status can't be read.
bool is_plain_file(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::regular;
}

}  // namespace

// The caller holds `mutex_`. The map entry is made before the scan, so a folder that can't be read
// is remembered as empty and not scanned again.
std::vector<StaleTemporaries::Found>& StaleTemporaries::in_folder(const fs::path& folder) {
  const auto known = folders_.find(folder);
  if (known != folders_.end()) return known->second;
  std::vector<Found>& found = folders_[folder];
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    auto name = parse_temporary_name(it->path().filename().native());
    if (name && name->task_id != own_task_) found.push_back({it->path(), std::move(*name)});
  }
  return found;
}

std::size_t StaleTemporaries::remove_for(const fs::path& target) {
  std::lock_guard lock(mutex_);
  std::vector<Found>& found = in_folder(target.parent_path());
  std::size_t removed = 0;
  std::erase_if(found, [&](const Found& entry) {
    // Entries of running tasks stay cached for a later call. Past this test an entry is dropped
    // even when its removal fails, so it is tried once.
    if (!is_temporary_of(entry.name, target) || running_(entry.name.task_id)) return false;
    std::error_code ignored;
    if (is_plain_file(entry.path) && fs::remove(entry.path, ignored)) ++removed;
    return true;
  });
  return removed;
}

}  // namespace veltrin
