#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "context/app_context.h"
#include "db/db_source.h"
#include "scheduler/schedule.h"
#include "scheduler/schedule_runs.h"

namespace veltrin {

// The schedule a source's fields give: hour at most 23, minute at most 59, interval 1 to 1440
// minutes, and daily for any frequency text but "weekly", "monthly" and "interval".
ScheduleConfig source_schedule(const SourceSchedule& schedule);

// Keeps one timer per stored database source and emits "db-backup-scheduled-trigger"
// {sourceId, triggeredAt} when a source's run is due; the page then starts the backup itself.
// It reads the sources only when handed them and writes nothing.
class DbBackupScheduler {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  DbBackupScheduler() : DbBackupScheduler([] { return std::chrono::system_clock::now(); }) {}
  // `clock` gives the moment the next-run rule counts from.
  explicit DbBackupScheduler(Clock clock) : clock_(std::move(clock)) {}

  // Arms the schedules stored in `folder` (none when the folder is empty or its sources cannot
  // be loaded) and starts the loop on the runtime, once; the loop ends when the runtime stops.
  void start(AppContext& app, const std::filesystem::path& folder);
  // One timer per source of the list from now on, each waiting afresh from the current moment;
  // the timers of sources not in the list are gone at once.
  void reload(const std::vector<DbSourceSchedule>& sources);
  // One loop serves every timer, so this is all the runtime health needs to know.
  bool is_running() const { return running_; }

 private:
  struct SourceTimer {
    std::string source_id;
    ScheduleConfig schedule;
  };
  struct Armed {
    SourceTimer timer;
    std::optional<std::chrono::steady_clock::time_point> due;
  };

  void run(AppContext& app, std::stop_token stop);
  std::vector<Armed> arm(const std::vector<SourceTimer>& timers) const;
  std::optional<std::chrono::steady_clock::time_point> due_after_now(
      const SourceTimer& timer) const;
  void fire(AppContext& app, const std::string& source_id);

  Clock clock_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<SourceTimer> timers_;
  std::uint64_t version_ = 0;
  std::atomic<bool> started_{false};
  std::atomic<bool> running_{false};
  // When each source's schedule last fired; set up before the loop starts.
  std::unique_ptr<ScheduleRuns> runs_;
};

}  // namespace veltrin
