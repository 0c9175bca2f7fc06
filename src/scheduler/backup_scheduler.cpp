/*
 * Runs one background loop that sleeps until the current schedule is due, then records the run and
 * emits the event. The schedule and its version share a mutex; update() raises the version and
 * notifies, which makes the loop drop its wait and work out a new one. The run store must exist
 * before the loop starts, since fire() reads its pointer without the lock.
 */
#include "scheduler/backup_scheduler.h"

#include "platform/folders.h"
#include "scheduler/next_run.h"
#include "util/logging.h"

namespace veltrin {
namespace {
const log::Logger kLog{"veltrin_lib::scheduler"};
constexpr std::string_view kRunsKey = "files";
}  // namespace

ScheduleConfig BackupScheduler::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void BackupScheduler::update(ScheduleConfig schedule) {
  {
    std::lock_guard lock(mutex_);
    current_ = std::move(schedule);
    ++version_;
  }
  changed_.notify_all();
}

void BackupScheduler::start(AppContext& app) {
  const auto folder = platform::roaming_app_data_dir();
  // Without a data folder the runs are kept in memory only, so weekly and monthly schedules lose
  // their anchor when the program ends.
  runs_ = std::make_unique<ScheduleRuns>(folder ? std::optional(*folder / "schedule_runs.json")
                                                : std::nullopt);
  // Set before the spawn: the loop may end quickly and store false, which a later true would
  // overwrite.
  running_ = true;
  if (!app.runtime.spawn("backup-scheduler", [this, &app](std::stop_token stop) {
        run(app, stop);
        running_ = false;
      })) {
    running_ = false;
  }
}

// The loop must not end: without any zone data it looks again a minute later.
std::chrono::nanoseconds BackupScheduler::delay_until_due(const ScheduleConfig& schedule) const {
  try {
    return next_run_delay_since(schedule, std::chrono::system_clock::now(), local_time_zone(),
                                runs_ ? runs_->last_run(kRunsKey) : std::nullopt);
  } catch (const std::exception& e) {
    kLog.error("no time zone data for the backup schedule", {{"error", e.what()}});
    return std::chrono::minutes(1);
  }
}

void BackupScheduler::run(AppContext& app, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    // A copy, because fire() uses it with the lock released, while update() may be replacing
    // current_.
    const ScheduleConfig schedule = current_;
    const std::uint64_t seen = version_;
    const auto changed = [&] { return version_ != seen; };
    if (!schedule.schedule_enabled || schedule.source_folders.empty()) {
      changed_.wait(lock, stop, changed);
      continue;
    }
    // The delay is worked out from the wall clock but waited out on the steady clock, so setting
    // the clock during the wait does not move the deadline.
    const auto deadline = std::chrono::steady_clock::now() + delay_until_due(schedule);
    // True means a changed schedule; false means either the deadline or a stop, so the stop is
    // checked separately before anything fires.
    if (changed_.wait_until(lock, stop, deadline, changed) || stop.stop_requested()) continue;
    // fire() writes a file and emits an event; under the lock, update() and current() would block
    // that long, and a listener calling them on this thread would deadlock.
    lock.unlock();
    fire(app, schedule);
    lock.lock();
  }
}

void BackupScheduler::fire(AppContext& app, const ScheduleConfig& schedule) {
  // The run counts from its trigger, whatever becomes of the backup the page then starts.
  if (runs_) runs_->record(kRunsKey, std::chrono::system_clock::now());
  const Json folders = schedule.source_folders;
  kLog.info("Scheduled backup triggered",
            {{"freq", frequency_text(schedule.schedule_freq)}, {"folders", dump_json(folders)}});
  app.events.emit("scheduled-backup-trigger",
                  Json{{"sourceFolders", folders}, {"triggeredAt", local_rfc3339_now()}});
}

}  // namespace veltrin
