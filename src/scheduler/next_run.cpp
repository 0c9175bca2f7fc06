/*
 * Works out how long to wait for the next run, and formats local times as text. For calendar
 * schedules it combines a local date with the run time, turns that into an instant by the zone's
 * rules, and moves to a later date when today's instant is not ahead. next_run_delay_since starts
 * from next_run_delay and can only lengthen its wait, to keep weekly and monthly runs a full
 * period apart. These calculations hold no state: clock reading, zone and last run come in as
 * arguments.
 */
#include "scheduler/next_run.h"

#include <date/tz.h>
#include <fmt/format.h>

#include <cstdlib>
#include <optional>

namespace veltrin {
namespace {

using std::chrono::system_clock;
using Instant = std::chrono::time_point<system_clock, std::chrono::nanoseconds>;

// The instant whose local reading is `day` at `time`; the earlier of two, none when skipped.
std::optional<Instant> instant_at(const date::time_zone& zone, date::local_days day,
                                  std::chrono::minutes time) {
  const date::local_seconds local = day + time;
  // Asked first because to_sys without a choice throws for a repeated or skipped local time.
  const date::local_info info = zone.get_info(local);
  switch (info.result) {
    case date::local_info::unique:
      return Instant(zone.to_sys(local));
    case date::local_info::ambiguous:
      // When clocks go back from 03:00 to 02:00, 02:30 comes twice; this takes the first.
      return Instant(zone.to_sys(local, date::choose::earliest));
    case date::local_info::nonexistent:
      break;
  }
  return std::nullopt;
}

date::local_days one_month_later(date::local_days day) {
  const date::year_month_day ymd(day);
  // Adding to a year_month carries December into January of the next year and leaves the day out
  // of it.
  const date::year_month next = date::year_month(ymd.year(), ymd.month()) + date::months(1);
  const date::year_month_day same_day(next.year(), next.month(), ymd.day());
  // From 31 January the same day would be 31 February, which is not ok(), so the result is 28 or
  // 29 February.
  if (same_day.ok()) return date::local_days(same_day);
  return date::local_days(
      date::year_month_day_last(next.year(), date::month_day_last(next.month())));
}

date::local_days later_run_day(ScheduleFrequency frequency, date::local_days today) {
  switch (frequency) {
    case ScheduleFrequency::weekly:
      return today + date::days(7);
    case ScheduleFrequency::monthly:
      return one_month_later(today);
    case ScheduleFrequency::daily:
    // Listed to complete the switch: next_run_delay returns before it gets here with an interval,
    // and next_run_delay_since asks for weekly and monthly only.
    case ScheduleFrequency::interval:
      break;
  }
  return today + date::days(1);
}

std::chrono::minutes run_time(const ScheduleConfig& schedule) {
  using namespace std::chrono;
  // One value out of range discards both: 25:10 becomes 00:00, not 23:10. limited_schedule already
  // clamps its values, so this catches configs built in another way.
  const bool in_range = schedule.schedule_hour < 24 && schedule.schedule_minute < 60;
  return in_range ? hours(schedule.schedule_hour) + minutes(schedule.schedule_minute) : minutes(0);
}

}  // namespace

std::chrono::nanoseconds next_run_delay(const ScheduleConfig& schedule,
                                        system_clock::time_point now, const date::time_zone& zone) {
  using namespace std::chrono;
  if (schedule.schedule_freq == ScheduleFrequency::interval) {
    // Counts from `now` and ignores hour and minute. The widening comes before the multiplication,
    // which could otherwise wrap at 32 bits.
    return seconds(static_cast<std::int64_t>(schedule.interval_minutes) * 60);
  }
  const minutes time = run_time(schedule);
  const Instant moment(duration_cast<nanoseconds>(now.time_since_epoch()));
  // The date is taken from local time: at 23:30 UTC on the 4th, a zone at +08:00 is already on the
  // 5th.
  const date::local_days today = date::floor<date::days>(zone.to_local(moment));

  // A skipped time is replaced by `moment`, which fails the strict comparison below and so counts
  // as passed. For a daily 14:30 run, 10:00 gives today and a wait of 4.5 hours; at 14:30 exactly,
  // the run moves to tomorrow.
  const Instant candidate = instant_at(zone, today, time).value_or(moment);
  const date::local_days run_day =
      candidate > moment ? today : later_run_day(schedule.schedule_freq, today);
  // The day was added on the local calendar, not as 24 hours, so an 08:00 run stays at 08:00
  // across a clock change and the wait may be 23 or 25 hours.
  const Instant next = instant_at(zone, run_day, time).value_or(moment + hours(24));

  // Rounded up: a wait that ended before the run time would find the same run still ahead and
  // fire it twice.
  const milliseconds delay = ceil<milliseconds>(next - moment);
  // Keeps the wait above zero, since a scheduler loop given no wait would fire again at once.
  return delay < milliseconds(1) ? milliseconds(1) : delay;
}

std::chrono::nanoseconds next_run_delay_since(const ScheduleConfig& schedule,
                                              system_clock::time_point now,
                                              const date::time_zone& zone,
                                              std::optional<system_clock::time_point> last_run) {
  using namespace std::chrono;
  const nanoseconds delay = next_run_delay(schedule, now, zone);
  const bool anchored = schedule.schedule_freq == ScheduleFrequency::weekly ||
                        schedule.schedule_freq == ScheduleFrequency::monthly;
  // A last run ahead of the clock (the clock was set back) anchors nothing.
  if (!anchored || !last_run || *last_run > now) return delay;
  const Instant moment(duration_cast<nanoseconds>(now.time_since_epoch()));
  const Instant last(duration_cast<nanoseconds>(last_run->time_since_epoch()));
  const date::local_days last_day = date::floor<date::days>(zone.to_local(last));
  // Example: a weekly 18:00 schedule last ran on the 1st, and the program starts on the 2nd at
  // 09:00. The plain delay is nine hours, but the earliest date is the 8th, so the wait becomes
  // six days and nine hours.
  const date::local_days earliest_day = later_run_day(schedule.schedule_freq, last_day);
  // A skipped hour on that day gives the moment the clocks jump to.
  const Instant earliest(zone.to_sys(earliest_day + run_time(schedule), date::choose::latest));
  // With the last run ten days back, a weekly 18:00 schedule asked at 09:00 keeps its plain nine
  // hours. Past this line `earliest` lies beyond moment + delay, so the result below is positive.
  if (moment + delay >= earliest) return delay;
  return ceil<milliseconds>(earliest - moment);
}

// The reference points into the date library's own zone database, so callers must not free it. It
// can still throw when not even "UTC" is found; local_rfc3339_now and the backup scheduler catch
// that.
const date::time_zone& local_time_zone() {
  if (const char* name = std::getenv("TZ"); name != nullptr && *name != '\0') {
    std::string_view zone_name = name;
    // POSIX lets TZ start with a colon, so ":Europe/Berlin" is looked up as "Europe/Berlin".
    if (zone_name.front() == ':') zone_name.remove_prefix(1);
    try {
      return *date::locate_zone(zone_name);
    } catch (const std::exception&) {
      // Not a zone name (for example a POSIX rule): the system's zone.
    }
  }
  try {
    return *date::current_zone();
  } catch (const std::exception&) {
    // No readable local zone (no /etc/localtime): schedules run on UTC rather than not at all.
    return *date::locate_zone("UTC");
  }
}

std::string format_local_rfc3339(system_clock::time_point when, const date::time_zone& zone) {
  using namespace std::chrono;
  const auto instant = time_point_cast<nanoseconds>(when);
  const date::zoned_time<nanoseconds> zoned(&zone, instant);
  const auto info = zoned.get_info();
  const auto local = zoned.get_local_time();
  // Floored, not truncated toward zero, so a time before 1970 gets its own date and a time of day
  // that is not negative.
  const auto day = date::floor<date::days>(local);
  const date::year_month_day ymd(day);
  const date::hh_mm_ss<nanoseconds> tod(local - day);
  const auto nanos = tod.subseconds().count();
  std::string fraction;
  // Picks the shortest exact form: 120 ms gives ".120", 120500 µs gives ".120500" and a single
  // nanosecond ".000000001".
  if (nanos != 0) {
    if (nanos % 1000000 == 0) {
      fraction = fmt::format(".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      fraction = fmt::format(".{:06}", nanos / 1000);
    } else {
      fraction = fmt::format(".{:09}", nanos);
    }
  }
  const auto offset = duration_cast<minutes>(info.offset).count();
  // The sign is split off because dividing a negative offset would put a minus in both parts: -210
  // minutes becomes '-', 3 and 30, printed as "-03:30".
  const char sign = offset < 0 ? '-' : '+';
  const auto magnitude = offset < 0 ? -offset : offset;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}{:02}:{:02}", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count(), fraction, sign, magnitude / 60,
                     magnitude % 60);
}

namespace {

// Needs calendar arithmetic only and no zone database, so it still works when that is what failed.
// Fractions of a second are dropped.
std::string utc_timestamp(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{floor<seconds>(now - day)};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", int{date.year()},
                     unsigned{date.month()}, unsigned{date.day()}, time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

}  // namespace

std::string local_rfc3339_now() {
  const auto now = std::chrono::system_clock::now();
  try {
    return format_local_rfc3339(now, local_time_zone());
  } catch (const std::exception&) {
    return utc_timestamp(now);
  }
}

}  // namespace veltrin
