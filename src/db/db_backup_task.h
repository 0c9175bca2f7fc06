#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "backup/task_core.h"
#include "db/db_backup_state.h"
#include "util/task_map.h"

namespace veltrin {

// One running database backup; its master key copy is the stream key.
class DbBackupTask : public TaskCore<DbBackupState> {
 public:
  using TaskCore::TaskCore;

  // Its run has settled the record and the temporary file for good and only tells the page
  // before it leaves the store: a resume may take its place as soon as it has left.
  void mark_finishing() { finishing_ = true; }
  bool is_finishing() const { return finishing_; }

 private:
  std::atomic<bool> finishing_{false};
};

// The running database backups by task id.
class DbBackupStore : public TaskMap<DbBackupTask> {
 public:
  // The ids of the tasks that still work on their records; a finishing one is done with it.
  std::set<std::string, std::less<>> working_ids() const;

  // Enters a resumed task. A run of that id that is only finishing is waited for, up to
  // `patience`, until it has left; false when a run of that id still works on the record.
  bool insert_for_resume(const std::string& task_id, std::shared_ptr<DbBackupTask> task,
                         std::chrono::milliseconds patience = std::chrono::seconds(30));

  // A run's own removal at its end (only while the entry is still that run's).
  void leave(const std::string& task_id, const DbBackupTask* task);

  // How many resumes wait for a finishing run to leave.
  std::size_t waiting() const;

 private:
  mutable std::mutex leaving_mutex_;
  std::condition_variable left_;
  std::size_t waiting_ = 0;
};

}  // namespace veltrin
