#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>

namespace veltrin {

struct DownloadTask;

// Saves one task's record at most once a second unless a save is forced: the record is for
// people and support, never read back, and each save rewrites all of it, so a save after every
// file would cost the square of their number. A record so large that saving it takes long is
// saved less often still, so that saves take no more than a twentieth of the task's time. The
// first save always goes. Used under the task's lock.
class DownloadStateSaver {
 public:
  static constexpr std::chrono::seconds kInterval{1};
  static constexpr int kWorkShare = 20;

  explicit DownloadStateSaver(std::filesystem::path folder) : folder_(std::move(folder)) {}
  void save(const DownloadTask& task, bool force = false);

 private:
  std::filesystem::path folder_;
  std::optional<std::chrono::steady_clock::time_point> saved_;
  std::chrono::steady_clock::duration last_save_{};
};

}  // namespace veltrin
