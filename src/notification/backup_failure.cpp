/*
 * Reports a failed backup through three channels in turn: system notification, page event and log.
 * Only the notification text is shortened; the event and the log carry the full error.
 */
#include "notification/backup_failure.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>

#include "context/app_context.h"
#include "scheduler/next_run.h"
#include "util/logging.h"

namespace veltrin {
namespace {

constexpr log::Logger kLog{"veltrin_lib::notification"};

// UTF-8 continuation bytes have 10 as their top two bits; every other byte starts a code point.
bool is_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

}  // namespace

std::string failure_notification_body(std::string_view error) {
  std::size_t code_points = 0;
  for (std::size_t i = 0; i < error.size(); ++i) {
    if (is_continuation(error[i])) continue;
    // The count is compared before it is raised, so the cut falls at the start of the 121st code
    // point: 120 are kept, no character is split, and a text of exactly 120 is returned unchanged.
    if (code_points++ == kFailureBodyLimit) return std::string(error.substr(0, i)) + "…";
  }
  return std::string(error);
}

void notify_backup_failure(AppContext& app, std::string_view task_id, std::string_view error,
                           bool is_scheduled) {
  if (error == kBackupCancelledText) return;
  // A notification that can't be shown is only logged, so the event and the error line still
  // follow.
  if (auto shown = app.notifier.notify(is_scheduled ? "自动备份失败" : "备份失败",
                                       failure_notification_body(error));
      !shown) {
    kLog.warn(fmt::format("发送系统通知失败: {}", shown.error()));
  }
  app.events.emit(kBackupFailureAlertEvent, Json{{"taskId", task_id},
                                                 {"error", error},
                                                 {"timestamp", local_rfc3339_now()},
                                                 {"isScheduled", is_scheduled}});
  kLog.error(fmt::format("备份失败: {}", error),
             {{"task_id", task_id}, {"is_scheduled", is_scheduled}});
}

}  // namespace veltrin
