#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "backup/backup_state.h"
#include "util/json.h"

namespace veltrin {

// A saved file backup that ended with failed files and can be retried under the current prefix.
struct RetryableFileBackup {
  std::string task_id;
  std::string backup_name;
  std::string storage_prefix;
  // prefix + name + "/": where every object of the backup lies.
  std::string backup_key;
  // Only files that failed; files merely marked for retry are not counted.
  std::uint64_t failed_files = 0;
  std::optional<BackupRetention> retention;

  friend bool operator==(const RetryableFileBackup&, const RetryableFileBackup&) = default;
};

// nullopt unless the backup is idle (not in `running`), ended with failures rather than being
// interrupted, can still prove every source to retry (chunk size, source hash, the file still
// there) and lies wholly under `prefix`. A state without a name takes it from its first key.
std::optional<RetryableFileBackup> retryable_backup_item(const std::set<std::string>& running,
                                                         std::string_view prefix,
                                                         BackupState state);

// The backup name in an object key: what follows `prefix` up to the next "/"; empty when the
// key does not begin with `prefix`.
std::string name_from_key(std::string_view key, std::string_view prefix);

// True when a file to retry (Failed, or marked for retry) lies outside `backup_key` or cannot
// prove its source (no chunk size, no source hash, the file gone or not a regular file).
bool has_unverifiable_retry_file(const BackupState& state, std::string_view backup_key);

// {"taskId", "backupName", "storagePrefix", "backupKey", "failedFiles", "retention"}.
Json retryable_backup_to_json(const RetryableFileBackup& item);
// {"taskId"}: the answer of starting or resuming a backup.
Json task_id_result_to_json(std::string_view task_id);

}  // namespace veltrin
