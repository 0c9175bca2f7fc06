/*
 * Converts schedules between page values, the struct and JSON. The two frequency functions are
 * inverses over the four names, so a frequency written by schedule_to_json reads back as the same
 * value.
 */
#include "scheduler/schedule.h"

#include <algorithm>

namespace veltrin {

std::string_view frequency_text(ScheduleFrequency frequency) {
  switch (frequency) {
    case ScheduleFrequency::weekly:
      return "weekly";
    case ScheduleFrequency::monthly:
      return "monthly";
    case ScheduleFrequency::interval:
      return "interval";
    case ScheduleFrequency::daily:
      break;
  }
  // Daily shares this return with any value outside the enum, so the function gives a valid name
  // for every input.
  return "daily";
}

// The comparison is case-sensitive: "Weekly" becomes daily, with no error to tell the caller.
ScheduleFrequency frequency_from_text(std::string_view text) {
  if (text == "weekly") return ScheduleFrequency::weekly;
  if (text == "monthly") return ScheduleFrequency::monthly;
  if (text == "interval") return ScheduleFrequency::interval;
  return ScheduleFrequency::daily;
}

ScheduleConfig limited_schedule(bool enabled, std::string_view freq, std::uint32_t hour,
                                std::uint32_t minute, std::uint32_t interval_minutes) {
  // source_folders stays empty here; the caller must fill it, since the backup scheduler treats a
  // schedule without folders as switched off.
  ScheduleConfig config;
  config.schedule_enabled = enabled;
  config.schedule_freq = frequency_from_text(freq);
  config.schedule_hour = std::min<std::uint32_t>(hour, 23);
  config.schedule_minute = std::min<std::uint32_t>(minute, 59);
  // The lower bound matters most: an interval of 0 would give next_run_delay a zero wait and make
  // the loop fire without pause.
  config.interval_minutes = std::clamp<std::uint32_t>(interval_minutes, 1, 1440);
  return config;
}

Json schedule_to_json(const ScheduleConfig& schedule) {
  return Json{{"sourceFolders", schedule.source_folders},
              {"scheduleEnabled", schedule.schedule_enabled},
              {"scheduleFreq", frequency_text(schedule.schedule_freq)},
              {"scheduleHour", schedule.schedule_hour},
              {"scheduleMinute", schedule.schedule_minute},
              {"intervalMinutes", schedule.interval_minutes}};
}

}  // namespace veltrin
