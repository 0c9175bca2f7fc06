/*
 * Emits a trigger event for each database source when its schedule falls due; it does not run the
 * backup itself. reload swaps in new timers under mutex_ and raises version_, which makes the loop
 * in run drop its waits and arm every source again. Between changes the loop sleeps until the
 * earliest due time, fires what is due and re-arms just those sources. start loads the saved
 * schedules before it spawns the loop.
 */
#include "db/db_scheduler.h"

#include <algorithm>
#include <iterator>

#include "scheduler/next_run.h"
#include "util/logging.h"

namespace veltrin {
namespace {

const log::Logger kLog{"veltrin_lib::db::scheduler"};

}  // namespace

ScheduleConfig source_schedule(const SourceSchedule& schedule) {
  return limited_schedule(schedule.enabled, schedule.freq, schedule.hour, schedule.minute,
                          schedule.interval_minutes);
}

void DbBackupScheduler::start(AppContext& app, const std::filesystem::path& folder) {
  // The exchange lets one call through, even if two arrive together, so runs_ is set once and
  // before the loop reads it.
  if (started_.exchange(true)) return;
  runs_ = std::make_unique<ScheduleRuns>(
      folder.empty() ? std::nullopt : std::optional(folder / "db_schedule_runs.json"));
  // An empty folder would name a sources file in the working folder.
  if (!folder.empty()) {
    // Unreadable sources arm nothing; the next reload after the file is mended arms them.
    if (auto schedules = load_db_schedules(folder)) reload(*schedules);
  }
  // Set before the spawn, because the loop could end and clear the flag before spawn returns;
  // setting it afterwards could leave it true for good.
  running_ = true;
  if (!app.runtime.spawn("db-backup-scheduler", [this, &app](std::stop_token stop) {
        run(app, stop);
        running_ = false;
      })) {
    running_ = false;
  }
}

void DbBackupScheduler::reload(const std::vector<DbSourceSchedule>& sources) {
  std::vector<SourceTimer> timers;
  for (const DbSourceSchedule& source : sources) {
    // Of sources sharing an id, the last one's schedule is in force.
    auto same = std::ranges::find(timers, source.id, &SourceTimer::source_id);
    if (same == timers.end()) {
      timers.push_back({source.id, {}});
      same = std::prev(timers.end());
    }
    same->schedule = source_schedule(source.schedule);
  }
  {
    std::lock_guard lock(mutex_);
    timers_ = std::move(timers);
    // Raised under the lock together with the timers, so a waiting loop cannot miss the change or
    // see one without the other.
    ++version_;
  }
  changed_.notify_all();
}

std::optional<std::chrono::steady_clock::time_point> DbBackupScheduler::due_after_now(
    const SourceTimer& timer) const {
  const ScheduleConfig& schedule = timer.schedule;
  if (!schedule.schedule_enabled) return std::nullopt;
  std::chrono::nanoseconds delay;
  try {
    delay = next_run_delay_since(schedule, clock_(), local_time_zone(),
                                 runs_ ? runs_->last_run(timer.source_id) : std::nullopt);
  } catch (const std::exception& e) {
    // The timer must not die: without any zone data it looks again a minute later.
    kLog.error("no time zone data for the database backup schedule", {{"error", e.what()}});
    delay = std::chrono::minutes(1);
  }
  // The delay comes from the wall clock but is counted on the steady clock, so setting the system
  // time does not move a timer that is already armed.
  return std::chrono::steady_clock::now() + delay;
}

std::vector<DbBackupScheduler::Armed> DbBackupScheduler::arm(
    const std::vector<SourceTimer>& timers) const {
  std::vector<Armed> armed;
  armed.reserve(timers.size());
  for (const SourceTimer& timer : timers)
    armed.push_back({timer, due_after_now(timer)});
  return armed;
}

void DbBackupScheduler::fire(AppContext& app, const std::string& source_id) {
  // Recorded before the event goes out; run then calls due_after_now, which reads this time to
  // find the next one.
  if (runs_) runs_->record(source_id, clock_());
  kLog.info("scheduled DB backup triggered", {{"source_id", source_id}});
  app.events.emit("db-backup-scheduled-trigger",
                  Json{{"sourceId", source_id}, {"triggeredAt", local_rfc3339_now()}});
}

void DbBackupScheduler::run(AppContext& app, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // One off the current version, so the first pass sees a change and arms whatever start loaded.
  std::uint64_t seen = version_ - 1;
  std::vector<Armed> armed;
  while (!stop.stop_requested()) {
    if (version_ != seen) {
      // Every change restarts every wait from the current moment.
      seen = version_;
      const std::vector<SourceTimer> timers = timers_;
      // Arming reads only the copy, so reload need not wait for it. If a reload comes in
      // meanwhile, the version differs again after relocking and the pass is repeated.
      lock.unlock();
      armed = arm(timers);
      lock.lock();
      continue;
    }
    const auto changed = [&] { return version_ != seen; };
    std::optional<std::chrono::steady_clock::time_point> next;
    for (const Armed& a : armed) {
      if (a.due && (!next || *a.due < *next)) next = a.due;
    }
    if (!next) {
      // With nothing scheduled there is no time to wait for; only a reload or a stop request ends
      // this sleep.
      changed_.wait(lock, stop, changed);
      continue;
    }
    // True means the timers changed, so the old due times are dropped without firing.
    if (changed_.wait_until(lock, stop, *next, changed) || stop.stop_requested()) continue;
    // Events go out without the lock, so a handler that calls reload does not block on it.
    lock.unlock();
    // One reading serves the whole pass: sources due at the same moment fire together, and those
    // due later keep their times.
    const auto now = std::chrono::steady_clock::now();
    for (Armed& a : armed) {
      if (!a.due || *a.due > now) continue;
      fire(app, a.timer.source_id);
      a.due = due_after_now(a.timer);
    }
    lock.lock();
  }
}

}  // namespace veltrin
