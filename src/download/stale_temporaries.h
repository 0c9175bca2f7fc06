#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "download/download_names.h"

namespace veltrin {

// Whether a download task of that id runs now.
using TaskRunning = std::function<bool(std::string_view task_id)>;

// The temporaries downloads that no longer run left beside their targets (a killed process, a
// removal that failed). One task's: each target folder is looked through once, when the task
// first writes into it, and what was found for a target goes when the task writes that target.
// Only plain files named as downloads name their temporaries are ever removed, never those of
// this task or of one that runs. The files of a task restored side by side share one.
class StaleTemporaries {
 public:
  StaleTemporaries(std::string own_task, TaskRunning running)
      : own_task_(std::move(own_task)), running_(std::move(running)) {}

  // Gives how many were removed.
  std::size_t remove_for(const std::filesystem::path& target);

 private:
  struct Found {
    std::filesystem::path path;
    TemporaryName name;
  };
  std::vector<Found>& in_folder(const std::filesystem::path& folder);

  std::string own_task_;
  TaskRunning running_;
  std::mutex mutex_;
  std::map<std::filesystem::path, std::vector<Found>> folders_;
};

}  // namespace veltrin
