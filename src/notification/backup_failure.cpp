#include "notification/backup_failure.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>

#include "app/app_context.h"
#include "app/logging.h"
#include "scheduler/next_run.h"

namespace veltrin {
namespace {

constexpr log::Logger kLog{"veltrin_lib::notification"};

bool is_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// Without a readable zone database the alert still goes out, stamped as UTC.
std::string utc_timestamp(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{floor<seconds>(now - day)};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", int{date.year()},
                     unsigned{date.month()}, unsigned{date.day()}, time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

std::string alert_timestamp() {
  const auto now = std::chrono::system_clock::now();
  try {
    return format_local_rfc3339(now, local_time_zone());
  } catch (const std::exception&) {
    return utc_timestamp(now);
  }
}

}  // namespace

std::string failure_notification_body(std::string_view error) {
  std::size_t code_points = 0;
  for (std::size_t i = 0; i < error.size(); ++i) {
    if (is_continuation(error[i])) continue;
    if (code_points++ == kFailureBodyLimit) return std::string(error.substr(0, i)) + "…";
  }
  return std::string(error);
}

void notify_backup_failure(AppContext& app, std::string_view task_id, std::string_view error,
                           bool is_scheduled) {
  if (error == kBackupCancelledText) return;
  app.notifier.notify(is_scheduled ? "自动备份失败" : "备份失败", failure_notification_body(error));
  app.events.emit(kBackupFailureAlertEvent, Json{{"taskId", task_id},
                                                 {"error", error},
                                                 {"timestamp", alert_timestamp()},
                                                 {"isScheduled", is_scheduled}});
  kLog.error(fmt::format("备份失败: {}", error),
             {{"task_id", task_id}, {"is_scheduled", is_scheduled}});
}

}  // namespace veltrin
