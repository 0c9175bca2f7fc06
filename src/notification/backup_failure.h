#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veltrin {

struct AppContext;

inline constexpr std::string_view kBackupFailureAlertEvent = "backup-failure-alert";
// The user's own cancel, which is not reported as a failure.
inline constexpr std::string_view kBackupCancelledText = "备份已取消";
inline constexpr std::size_t kFailureBodyLimit = 120;

// The error as the notification shows it: at most 120 code points, then "…" when it was longer.
std::string failure_notification_body(std::string_view error);

// Tells the user that a backup task failed, even with the window hidden: a system notification,
// the `backup-failure-alert` event for the page, and an ERROR log line. Never fails.
void notify_backup_failure(AppContext& app, std::string_view task_id, std::string_view error,
                           bool is_scheduled);

}  // namespace veltrin
