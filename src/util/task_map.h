#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrin {

// The running tasks of one kind by task id; lives for the whole process. Its lock is always
// taken before a task's own lock, never the other way round, and held only for one look-up or
// change.
template <typename Task>
class TaskMap {
 public:
  // Replaces any entry under the same id.
  void insert(const std::string& task_id, std::shared_ptr<Task> task) {
    std::lock_guard lock(mutex_);
    tasks_[task_id] = std::move(task);
  }
  // False, and nothing changes, when a task of that id is already there.
  bool insert_if_absent(const std::string& task_id, std::shared_ptr<Task> task) {
    std::lock_guard lock(mutex_);
    return tasks_.emplace(task_id, std::move(task)).second;
  }
  std::shared_ptr<Task> find(std::string_view task_id) const {
    std::lock_guard lock(mutex_);
    const auto it = tasks_.find(task_id);
    return it == tasks_.end() ? nullptr : it->second;
  }
  // Removes the entry only when it is still `task` (a resume may have put a new one there).
  void remove_if_same(std::string_view task_id, const Task* task) {
    std::lock_guard lock(mutex_);
    const auto it = tasks_.find(task_id);
    if (it != tasks_.end() && it->second.get() == task) tasks_.erase(it);
  }
  std::vector<std::pair<std::string, std::shared_ptr<Task>>> entries() const {
    std::lock_guard lock(mutex_);
    return {tasks_.begin(), tasks_.end()};
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Task>, std::less<>> tasks_;
};

}  // namespace veltrin
