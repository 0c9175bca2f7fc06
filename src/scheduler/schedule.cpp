#include "scheduler/schedule.h"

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
  return "daily";
}

ScheduleFrequency frequency_from_text(std::string_view text) {
  if (text == "weekly") return ScheduleFrequency::weekly;
  if (text == "monthly") return ScheduleFrequency::monthly;
  if (text == "interval") return ScheduleFrequency::interval;
  return ScheduleFrequency::daily;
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
