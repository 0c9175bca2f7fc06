#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "scheduler/schedule.h"

namespace date {
class time_zone;
}

namespace veltrin {

// The delay from `now` until the schedule's next run, by the local calendar of `zone`: interval
// schedules wait their minutes; the others run at their local hour and minute today when that is
// still strictly ahead, else one day, seven days or one calendar month later (the last day of a
// shorter month). A local time that falls in a skipped hour counts as passed today and, on the
// run date, gives 24 hours from now; in a repeated hour the earlier instant counts.
std::chrono::nanoseconds next_run_delay(const ScheduleConfig& schedule,
                                        std::chrono::system_clock::time_point now,
                                        const date::time_zone& zone);

// next_run_delay for a schedule that last ran at `last_run` (none: never): a weekly or monthly
// schedule then runs no earlier than that run's local date plus seven days or one calendar month,
// at its time. Without it, a computer started each morning before the run time would run a
// weekly schedule every day, the rule counting only from the moment it is asked.
std::chrono::nanoseconds next_run_delay_since(
    const ScheduleConfig& schedule, std::chrono::system_clock::time_point now,
    const date::time_zone& zone, std::optional<std::chrono::system_clock::time_point> last_run);

// The computer's time zone: the one TZ names when it is set and known, else the system's.
const date::time_zone& local_time_zone();
// The current local time in RFC 3339 form; in UTC when no zone data can be read. Never throws.
std::string local_rfc3339_now();

// RFC 3339 local time with its offset ("+08:00", never "Z"); fractional seconds only when not
// zero, with the fewest of 3, 6 or 9 digits that show them exactly.
std::string format_local_rfc3339(std::chrono::system_clock::time_point when,
                                 const date::time_zone& zone);

}  // namespace veltrin
