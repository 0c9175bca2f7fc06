#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace veltrin {

enum class ScheduleFrequency { daily, weekly, monthly, interval };

std::string_view frequency_text(ScheduleFrequency frequency);
// "weekly", "monthly" and "interval" exactly; any other text is daily.
ScheduleFrequency frequency_from_text(std::string_view text);

// One schedule, shared by the file-backup and database-backup schedulers.
struct ScheduleConfig {
  std::vector<std::string> source_folders;
  bool schedule_enabled = false;
  ScheduleFrequency schedule_freq = ScheduleFrequency::daily;
  std::uint32_t schedule_hour = 0;
  std::uint32_t schedule_minute = 0;
  std::uint32_t interval_minutes = 60;

  friend bool operator==(const ScheduleConfig&, const ScheduleConfig&) = default;
};

// {"sourceFolders", "scheduleEnabled", "scheduleFreq", "scheduleHour", "scheduleMinute",
// "intervalMinutes"} in that order.
Json schedule_to_json(const ScheduleConfig& schedule);

}  // namespace veltrin
