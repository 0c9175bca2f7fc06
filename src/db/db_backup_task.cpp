/*
 * Lets a resumed task take over the id of one that is still finishing. insert_for_resume waits on
 * left_ until leave has removed the old entry, so a finishing task has to go through leave for the
 * waiter to be woken. working_ids leaves finishing tasks out.
 */
#include "db/db_backup_task.h"

namespace veltrin {

std::set<std::string, std::less<>> DbBackupStore::working_ids() const {
  std::set<std::string, std::less<>> ids;
  for (const auto& [id, task] : entries()) {
    if (!task->is_finishing()) ids.insert(id);
  }
  return ids;
}

bool DbBackupStore::insert_for_resume(const std::string& task_id,
                                      std::shared_ptr<DbBackupTask> task,
                                      std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::unique_lock lock(leaving_mutex_);
  for (;;) {
    if (insert_if_absent(task_id, task)) return true;
    const auto there = find(task_id);
    if (!there) continue;  // it left in between
    if (!there->is_finishing()) return false;
    ++waiting_;
    const std::cv_status waited = left_.wait_until(lock, deadline);
    --waiting_;
    // The old entry may have left just as time ran out, so one last try decides. Other wake-ups go
    // round the loop and look again.
    if (waited == std::cv_status::timeout) return insert_if_absent(task_id, std::move(task));
  }
}

void DbBackupStore::leave(const std::string& task_id, const DbBackupTask* task) {
  remove_if_same(task_id, task);
  // Taken once, so that a resume between its look-up and its wait cannot miss the wake-up.
  { const std::lock_guard lock(leaving_mutex_); }
  left_.notify_all();
}

std::size_t DbBackupStore::waiting() const {
  const std::lock_guard lock(leaving_mutex_);
  return waiting_;
}

}  // namespace veltrin
