/*
 * Checks how long the scheduler waits until the next backup, for interval, daily, weekly and
 * monthly schedules, and how run times are printed. Local readings are turned into instants with
 * named time zones, and the expected results are delays, so days of 23 or 25 hours show up in the
 * numbers. The first function looks at the schedule and the clock alone; the second also takes the
 * last run into account and must agree with the first where that run has no bearing.
 */
#include "scheduler/next_run.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <optional>

namespace veltrin {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

const date::time_zone& zone(const char* name) {
  return *date::locate_zone(name);
}

// The instant of a local reading; `later` picks the second pass through a repeated hour.
system_clock::time_point at(const date::time_zone& z, date::year_month_day day, nanoseconds time,
                            bool later = false) {
  // A local time may exist twice or not at all around a clock change. Naming a choice picks one
  // instant, where the plain conversion would throw. The cast is needed because nanoseconds can be
  // finer than the system clock's own unit.
  const auto local = date::local_days(day) + time;
  return time_point_cast<system_clock::duration>(
      z.to_sys(local, later ? date::choose::latest : date::choose::earliest));
}

// Leaves the remaining settings at their defaults; the interval length is set by the one test that
// needs it.
ScheduleConfig schedule(ScheduleFrequency frequency, std::uint32_t hour, std::uint32_t minute) {
  ScheduleConfig s;
  s.schedule_freq = frequency;
  s.schedule_hour = hour;
  s.schedule_minute = minute;
  return s;
}

constexpr auto kDaily = ScheduleFrequency::daily;
constexpr auto kWeekly = ScheduleFrequency::weekly;
constexpr auto kMonthly = ScheduleFrequency::monthly;

using date::day;
using date::month;
using date::year;

date::year_month_day ymd(int y, unsigned m, unsigned d) {
  return {year(y), month(m), day(d)};
}

TEST(NextRun, IntervalsIgnoreTheClock) {
  ScheduleConfig s = schedule(ScheduleFrequency::interval, 0, 0);
  // Zero minutes gives a delay of zero, with no lower bound applied at this level.
  for (std::uint32_t minutes : {0u, 1u, 60u, 1440u}) {
    s.interval_minutes = minutes;
    EXPECT_EQ(next_run_delay(s, system_clock::now(), zone("Asia/Shanghai")), seconds(minutes * 60));
  }
}

struct Case {
  const char* name;
  const char* zone;
  ScheduleConfig schedule;
  date::year_month_day day;
  // Counted from midnight by the clock on the wall, so on the day of a clock change it differs
  // from the time really elapsed.
  nanoseconds time;  // local time of "now"
  bool later;        // second pass through a repeated hour
  nanoseconds expected;
};

TEST(NextRun, CalendarSchedules) {
  // An hour or minute out of range turns the whole time into 00:00: both 24:30 and 09:60 are one
  // hour away at 23:00. Weekly has no weekday of its own and means today if the time is still
  // ahead, otherwise seven days on. Monthly keeps the day number and shortens it where the month
  // is too short: 31 January leads to 28 February, or the 29th in a leap year, and from 28
  // February it goes on to 28 March, as the 31 is forgotten.
  const Case cases[] = {
      {"0.4 ms ahead rounds up to 1 ms", "Asia/Shanghai", schedule(kDaily, 9, 0), ymd(2025, 1, 5),
       8h + 59min + 59s + 999600us, false, 1ms},
      // Never short: a wait that ends before the run time would fire it twice.
      {"part of a millisecond rounds up", "Asia/Shanghai", schedule(kDaily, 9, 0), ymd(2025, 1, 5),
       8h + 59min + 58s + 500us, false, 2000ms},
      {"exactly at the time is passed", "Asia/Shanghai", schedule(kDaily, 9, 0), ymd(2025, 1, 5),
       9h, false, 24h},
      {"just after a run", "Asia/Shanghai", schedule(kDaily, 9, 0), ymd(2025, 1, 5), 9h + 2ms,
       false, 24h - 2ms},
      {"hour 24 means midnight", "Asia/Shanghai", schedule(kDaily, 24, 30), ymd(2025, 1, 5), 23h,
       false, 1h},
      {"minute 60 discards the hour", "Asia/Shanghai", schedule(kDaily, 9, 60), ymd(2025, 1, 5),
       23h, false, 1h},
      {"weekly still ahead today", "Asia/Shanghai", schedule(kWeekly, 21, 0), ymd(2025, 1, 8), 20h,
       false, 1h},
      {"weekly passed today", "Asia/Shanghai", schedule(kWeekly, 21, 0), ymd(2025, 1, 8), 22h,
       false, 7 * 24h - 1h},
      {"monthly from 31 January", "Asia/Shanghai", schedule(kMonthly, 8, 0), ymd(2025, 1, 31), 9h,
       false, 28 * 24h - 1h},
      {"monthly from 31 January, leap year", "Asia/Shanghai", schedule(kMonthly, 8, 0),
       ymd(2024, 1, 31), 9h, false, 29 * 24h - 1h},
      {"monthly after the February run", "Asia/Shanghai", schedule(kMonthly, 8, 0),
       ymd(2025, 2, 28), 8h + 1ms, false, 28 * 24h - 1ms},
      {"monthly across the year end", "Asia/Shanghai", schedule(kMonthly, 8, 0), ymd(2025, 12, 15),
       9h, false, 31 * 24h - 1h},
      {"daily across spring forward is 23 h", "Europe/Berlin", schedule(kDaily, 9, 0),
       ymd(2025, 3, 29), 9h, false, 23h},
      {"skipped time tomorrow: 24 h from now", "Europe/Berlin", schedule(kDaily, 2, 30),
       ymd(2025, 3, 29), 2h + 30min + 1ms, false, 24h},
      {"skipped time today counts as passed", "Europe/Berlin", schedule(kDaily, 2, 30),
       ymd(2025, 3, 30), 1h, false, 24h + 30min},
      {"repeated time: the first pass", "Europe/Berlin", schedule(kDaily, 2, 30), ymd(2025, 10, 26),
       1h + 30min, false, 1h},
      {"inside the repeated hour after the first pass", "Europe/Berlin", schedule(kDaily, 2, 30),
       ymd(2025, 10, 26), 2h + 45min, true, 23h + 45min},
  };
  // The Berlin cases can be traced in UTC. On 30 March 01:00 is 00:00 UTC and 02:30 doesn't exist;
  // the next day's 02:30 is 00:30 UTC, which gives 24 h 30 min. On 26 October the second 02:45 is
  // 01:45 UTC and the next day's 02:30 is 01:30 UTC, which gives 23 h 45 min.
  for (const auto& c : cases) {
    const auto& z = zone(c.zone);
    EXPECT_EQ(next_run_delay(c.schedule, at(z, c.day, c.time, c.later), z), c.expected) << c.name;
  }
}

TEST(NextRun, TriggerTimesShowTheOffsetAndOnlyNeededDigits) {
  const auto& z = zone("Asia/Shanghai");
  const auto base = at(z, ymd(2025, 1, 5), 9h + 12s);
  // Fractions come in groups of three digits: none, three, six or nine, whichever is enough. That
  // is why 345600 µs keeps its trailing zeros, and 7 ns needs all nine places.
  EXPECT_EQ(format_local_rfc3339(base + 345600us, z), "2025-01-05T09:00:12.345600+08:00");
  EXPECT_EQ(format_local_rfc3339(base, z), "2025-01-05T09:00:12+08:00");
  EXPECT_EQ(format_local_rfc3339(base + 5ms, z), "2025-01-05T09:00:12.005+08:00");
  EXPECT_EQ(format_local_rfc3339(base + 7ns, z), "2025-01-05T09:00:12.000000007+08:00");
  EXPECT_EQ(format_local_rfc3339(at(zone("America/New_York"), ymd(2025, 1, 5), 9h),
                                 zone("America/New_York")),
            "2025-01-05T09:00:00-05:00");
}

// 2025-01-06 is a Monday.
TEST(NextRun, WeeklyAndMonthlyRunsCountFromTheLastRun) {
  const auto& z = zone("Asia/Shanghai");
  const auto weekly = schedule(kWeekly, 21, 0);
  const auto monthly = schedule(kMonthly, 8, 0);
  // Here the expected value is an instant, easier to check against a calendar than a delay; the
  // loop subtracts now from it.
  struct AnchorCase {
    const char* name;
    ScheduleConfig schedule;
    std::optional<system_clock::time_point> last;
    system_clock::time_point now;
    system_clock::time_point next;
  };
  // The last run matters as long as the date counted from it is still ahead. After the run on 6
  // January, the morning of the 7th waits until the 13th, where the rule alone would run that same
  // evening. A run on 4 November points to the 11th, long past by January, so the rule decides
  // again. The monthly case would otherwise run on 3 February at 08:00, one hour later, instead of
  // on the 28th.
  const AnchorCase cases[] = {
      {"never run: the rule alone", weekly, std::nullopt, at(z, ymd(2025, 1, 7), 8h),
       at(z, ymd(2025, 1, 7), 21h)},
      {"started the morning after a run: a week after it", weekly, at(z, ymd(2025, 1, 6), 21h + 1s),
       at(z, ymd(2025, 1, 7), 8h), at(z, ymd(2025, 1, 13), 21h)},
      {"a week later: that evening", weekly, at(z, ymd(2025, 1, 6), 21h + 1s),
       at(z, ymd(2025, 1, 13), 8h), at(z, ymd(2025, 1, 13), 21h)},
      {"long unused: the rule alone", weekly, at(z, ymd(2024, 11, 4), 21h),
       at(z, ymd(2025, 1, 7), 8h), at(z, ymd(2025, 1, 7), 21h)},
      {"a last run ahead of the clock counts for nothing", weekly, at(z, ymd(2025, 3, 1), 21h),
       at(z, ymd(2025, 1, 7), 8h), at(z, ymd(2025, 1, 7), 21h)},
      {"monthly from 31 January: 28 February", monthly, at(z, ymd(2025, 1, 31), 8h),
       at(z, ymd(2025, 2, 3), 7h), at(z, ymd(2025, 2, 28), 8h)},
  };
  for (const AnchorCase& c : cases) {
    EXPECT_EQ(next_run_delay_since(c.schedule, c.now, z, c.last), c.next - c.now) << c.name;
  }
  // Daily and interval schedules have nothing to anchor.
  const auto daily = schedule(kDaily, 9, 0);
  const auto now = at(z, ymd(2025, 1, 7), 8h);
  // A run one minute ago is recent enough to move a weekly or monthly date, so equal results show
  // that the daily schedule ignores it.
  EXPECT_EQ(next_run_delay_since(daily, now, z, now - 1min), next_run_delay(daily, now, z));
}

}  // namespace
}  // namespace veltrin
