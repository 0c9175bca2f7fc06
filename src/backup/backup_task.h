#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "backup/backup_checkpoint.h"
#include "backup/backup_state.h"
#include "backup/body_budget.h"
#include "backup/progress_tally.h"
#include "backup/task_core.h"
#include "backup/task_store.h"

namespace veltrin {

// The latest failed attempt at a file of a run that goes on past it.
struct AttemptFailure {
  std::string error;
  // No answer came from the backup service or the storage (OssError::unanswered).
  bool unreachable = false;
  // The file whose attempt it was.
  std::size_t file_index = 0;

  friend bool operator==(const AttemptFailure&, const AttemptFailure&) = default;
};

// How many bytes of part bodies a task's files may hold at once: the next parts are read and
// sealed while earlier ones are sent, within the memory a backup may take.
inline constexpr std::uint64_t kBodyBytesInFlight = 48ull << 20;

// One running file backup.
class BackupTask : public TaskCore<BackupState> {
 public:
  template <typename... Args>
  explicit BackupTask(Args&&... args)
      : TaskCore(std::forward<Args>(args)...),
        checkpoint_(state_folder(), with_state([](const BackupState& s) { return s.task_id; })) {}

  // Only under the task's lock, from inside with_state.
  BackupCheckpoint& checkpoint() { return checkpoint_; }
  ProgressTally& progress_tally() { return progress_tally_; }
  const ProgressTally& progress_tally() const { return progress_tally_; }
  // None until an attempt fails, and again once one of that file, or of another once that file is
  // done with, goes through. Only under the task's lock.
  std::optional<AttemptFailure>& attempt_failure() { return attempt_failure_; }
  const std::optional<AttemptFailure>& attempt_failure() const { return attempt_failure_; }
  // Shared by the files in flight; used without the task's lock.
  BodyBudget& body_budget() { return body_budget_; }
  // Held from a progress snapshot until it is emitted, so the page gets the snapshots of the
  // files in flight in the order they were taken. Taken before the task's lock, never after it.
  std::mutex& progress_emit_mutex() const { return progress_emit_mutex_; }

 private:
  BackupCheckpoint checkpoint_;
  BodyBudget body_budget_{kBodyBytesInFlight};
  mutable std::mutex progress_emit_mutex_;
  ProgressTally progress_tally_;
  std::optional<AttemptFailure> attempt_failure_;
};

// The running file backups by task id. Besides them it knows the ids a resume is preparing
// (loaded, checked, maybe rewritten, not yet running), so that two resumes of one task never
// overlap, and the ids that ran in this process and stopped for expired credentials: such an
// interrupted task is its page's own to resume, while one left over by an earlier process, or by
// a run that reports its end, is no one's. A run that is only finishing is done with its record.
class BackupTaskStore : public TaskStore<BackupTask> {
 public:
  // The ids of tasks that still work on their records and of tasks being resumed. The claims are
  // copied first: a resume enters its task before it lets go of its claim, so none slips between
  // the two copies.
  std::set<std::string, std::less<>> busy_ids() const {
    std::set<std::string, std::less<>> ids = claimed_ids();
    ids.merge(working_ids());
    return ids;
  }

  void note_run(std::string_view task_id) {
    std::lock_guard lock(ran_mutex_);
    ran_.emplace(task_id);
  }
  void forget_run(std::string_view task_id) {
    std::lock_guard lock(ran_mutex_);
    if (const auto it = ran_.find(task_id); it != ran_.end()) ran_.erase(it);
  }
  bool has_run(std::string_view task_id) const {
    std::lock_guard lock(ran_mutex_);
    return ran_.contains(task_id);
  }

 private:
  mutable std::mutex ran_mutex_;
  std::set<std::string, std::less<>> ran_;
};

}  // namespace veltrin
