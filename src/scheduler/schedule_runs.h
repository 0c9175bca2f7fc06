#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace veltrin {

// When each schedule last fired, kept in a small file so that a restart does not forget it:
// weekly and monthly schedules count their next run from it. Keys are the scheduler's own
// ("files", a database source's id). A file that cannot be read or written only costs the
// anchor, never a run.
class ScheduleRuns {
 public:
  using Clock = std::chrono::system_clock;

  // Reads `file` when it exists; none gives a store that remembers in memory only.
  explicit ScheduleRuns(std::optional<std::filesystem::path> file);

  std::optional<Clock::time_point> last_run(std::string_view key) const;
  // Remembers the run and rewrites the file whole.
  void record(std::string_view key, Clock::time_point when);

 private:
  std::optional<std::filesystem::path> file_;
  mutable std::mutex mutex_;
  std::map<std::string, std::int64_t, std::less<>> runs_;  // key -> milliseconds since the epoch
};

}  // namespace veltrin
