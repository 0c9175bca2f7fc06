#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>

#include "context/app_context.h"
#include "scheduler/schedule.h"
#include "scheduler/schedule_runs.h"

namespace veltrin {

// Holds the file-backup schedule the page sets (in memory only) and emits
// "scheduled-backup-trigger" when a run is due; the page then starts the backup itself.
class BackupScheduler {
 public:
  // Starts the loop on the runtime; it ends when the runtime stops.
  void start(AppContext& app);
  bool is_running() const { return running_; }

  ScheduleConfig current() const;
  // Replaces the schedule and restarts the loop's wait from it, even when nothing changed.
  void update(ScheduleConfig schedule);

 private:
  void run(AppContext& app, std::stop_token stop);
  void fire(AppContext& app, const ScheduleConfig& schedule);
  std::chrono::nanoseconds delay_until_due(const ScheduleConfig& schedule) const;

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  ScheduleConfig current_;
  std::uint64_t version_ = 0;
  std::atomic<bool> running_{false};
  // When the schedule last fired; set up before the loop starts.
  std::unique_ptr<ScheduleRuns> runs_;
};

}  // namespace veltrin
