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

// A schedule as the page gives it, held to what a timer can follow: the hour at most 23, the
// minute at most 59, the interval from 1 to 1440 minutes; an unknown frequency is daily.
ScheduleConfig limited_schedule(bool enabled, std::string_view freq, std::uint32_t hour,
                                std::uint32_t minute, std::uint32_t interval_minutes);

// {"sourceFolders", "scheduleEnabled", "scheduleFreq", "scheduleHour", "scheduleMinute",
// "intervalMinutes"} in that order.
Json schedule_to_json(const ScheduleConfig& schedule);

}  // namespace veltrin
