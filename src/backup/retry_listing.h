#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_task.h"
#include "backup/retryable.h"

namespace veltrin {

// The saved file backups in `folder` that the automatic retry may carry on now: not worked on by
// a run or a resume in `store` (a run only finishing is done with its record), not an
// interrupted task its own page resumes, not refused by the current key (`key_check`; none while
// the key is locked, when every resume fails first on the key) and retryable_backup_item.
std::vector<RetryableFileBackup> list_retryable_backups(
    const BackupTaskStore& store, const std::filesystem::path& folder, std::string_view prefix,
    const std::optional<std::string>& key_check);

}  // namespace veltrin
