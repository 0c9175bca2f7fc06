#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "backup/backup_state.h"
#include "util/json.h"

namespace veltrin {

// A saved file backup that can be carried on under the current prefix: it ended with failed
// files, or it was stopped midway (its process ended, its credentials ran out) and is not
// running now.
struct RetryableFileBackup {
  std::string task_id;
  std::string backup_name;
  std::string storage_prefix;
  // prefix + name + "/": where every object of the backup lies.
  std::string backup_key;
  // Only files that failed; files merely marked for retry are not counted.
  std::uint64_t failed_files = 0;
  std::optional<BackupRetention> retention;
  // Files stopped midway (neither completed nor failed nor marked for retry); a resume carries
  // them on from their recorded parts.
  std::uint64_t interrupted_files = 0;

  friend bool operator==(const RetryableFileBackup&, const RetryableFileBackup&) = default;
};

// nullopt unless the backup is idle (not in `running`), has a file to retry or to carry on, can
// still prove every source to retry (chunk size, source hash, the file still there), can carry
// on every interrupted file (chunk size, and a source hash once parts are recorded) and lies
// wholly under `prefix`. A state without a name takes it from its first key.
std::optional<RetryableFileBackup> retryable_backup_item(const std::set<std::string>& running,
                                                         std::string_view prefix,
                                                         BackupState state);

// The backup name in an object key: what follows `prefix` up to the next "/"; empty when the
// key does not begin with `prefix`.
std::string name_from_key(std::string_view key, std::string_view prefix);

// Whether an interrupted file can be carried on where it stopped: it has a chunk size and, once
// parts are recorded, the source hash they were sealed from.
bool can_resume_interrupted(const FileUploadState& file);

// True when a file to retry (Failed, or marked for retry; not one with an unsupported name) lies
// outside `backup_key` or cannot prove its source (no chunk size, no source hash, the file gone
// or not a regular file).
bool has_unverifiable_retry_file(const BackupState& state, std::string_view backup_key);

// {"taskId", "backupName", "storagePrefix", "backupKey", "failedFiles", "retention",
// "interruptedFiles"}.
Json retryable_backup_to_json(const RetryableFileBackup& item);
// {"taskId"}: the answer of starting or resuming a backup.
Json task_id_result_to_json(std::string_view task_id);

}  // namespace veltrin
