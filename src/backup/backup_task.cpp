/*
 * Keeps running tasks in a map by id, taking one mutex in each operation; callers receive shared
 * pointers, so a found task outlives its removal.
 */
#include "backup/backup_task.h"

namespace veltrin {

void BackupTaskStore::insert(const std::string& task_id, std::shared_ptr<BackupTask> task) {
  std::lock_guard lock(mutex_);
  tasks_[task_id] = std::move(task);
}

bool BackupTaskStore::insert_if_absent(const std::string& task_id,
                                       std::shared_ptr<BackupTask> task) {
  std::lock_guard lock(mutex_);
  // An id already present keeps its task, and the result is false.
  return tasks_.emplace(task_id, std::move(task)).second;
}

std::shared_ptr<BackupTask> BackupTaskStore::find(std::string_view task_id) const {
  std::lock_guard lock(mutex_);
  const auto it = tasks_.find(task_id);
  return it == tasks_.end() ? nullptr : it->second;
}

void BackupTaskStore::remove_if_same(std::string_view task_id, const BackupTask* task) {
  std::lock_guard lock(mutex_);
  const auto it = tasks_.find(task_id);
  // Comparing pointers keeps a finished run from removing a newer task entered under the same id.
  if (it != tasks_.end() && it->second.get() == task) tasks_.erase(it);
}

std::vector<std::pair<std::string, std::shared_ptr<BackupTask>>> BackupTaskStore::entries() const {
  std::lock_guard lock(mutex_);
  return {tasks_.begin(), tasks_.end()};
}

}  // namespace veltrin
