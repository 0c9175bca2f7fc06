#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "util/task_map.h"

namespace veltrin {

// The running tasks of one kind whose runs mark themselves finishing (TaskCore::mark_finishing)
// once their record is as it stays: such a run only tells the page before it leaves, so it
// counts as done with its record. Besides them it knows the ids a resume is preparing (record
// loaded, checked, maybe rewritten, not yet running), so that a resume never reads a record that
// a run still changes, and two resumes of one task never overlap.
template <typename Task>
class TaskStore : public TaskMap<Task> {
 public:
  // Held by a resume from before it reads the record until its task stands in the store.
  class ResumeClaim {
   public:
    ResumeClaim(TaskStore& store, std::string task_id)
        : store_(&store), task_id_(std::move(task_id)) {}
    ResumeClaim(ResumeClaim&& other) noexcept
        : store_(std::exchange(other.store_, nullptr)), task_id_(std::move(other.task_id_)) {}
    ResumeClaim& operator=(ResumeClaim&&) = delete;
    ResumeClaim(const ResumeClaim&) = delete;
    ResumeClaim& operator=(const ResumeClaim&) = delete;
    ~ResumeClaim() {
      if (store_ != nullptr) store_->release_claim(task_id_);
    }

   private:
    TaskStore* store_;
    std::string task_id_;
  };

  // Nullopt when a task of that id still works on its record or another resume holds it; a
  // run that is only finishing is left to insert_for_resume to wait for.
  std::optional<ResumeClaim> claim_for_resume(std::string_view task_id) {
    std::lock_guard lock(claims_mutex_);
    if (is_working(task_id) || claimed_.contains(task_id)) return std::nullopt;
    claimed_.emplace(task_id);
    return std::optional<ResumeClaim>(std::in_place, *this, std::string(task_id));
  }

  // The ids of the tasks that still work on their records.
  std::set<std::string, std::less<>> working_ids() const {
    std::set<std::string, std::less<>> ids;
    for (const auto& [id, task] : this->entries()) {
      if (!task->is_finishing()) ids.insert(id);
    }
    return ids;
  }

  bool is_working(std::string_view task_id) const {
    const auto task = this->find(task_id);
    return task && !task->is_finishing();
  }

  // Enters a resumed task. A run of that id that is only finishing is waited for, up to
  // `patience`, until it has left; false when a run of that id still works on the record.
  bool insert_for_resume(const std::string& task_id, std::shared_ptr<Task> task,
                         std::chrono::milliseconds patience = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::unique_lock lock(leaving_mutex_);
    for (;;) {
      if (this->insert_if_absent(task_id, task)) return true;
      const auto there = this->find(task_id);
      if (!there) continue;  // it left in between
      if (!there->is_finishing()) return false;
      ++waiting_;
      const std::cv_status waited = left_.wait_until(lock, deadline);
      --waiting_;
      if (waited == std::cv_status::timeout) return this->insert_if_absent(task_id, task);
    }
  }

  // A run's own removal at its end (only while the entry is still that run's).
  void leave(std::string_view task_id, const Task* task) {
    this->remove_if_same(task_id, task);
    // Taken once, so that a resume between its look-up and its wait cannot miss the wake-up.
    { const std::lock_guard lock(leaving_mutex_); }
    left_.notify_all();
  }

  // How many resumes wait for a finishing run to leave.
  std::size_t waiting() const {
    const std::lock_guard lock(leaving_mutex_);
    return waiting_;
  }

 protected:
  std::set<std::string, std::less<>> claimed_ids() const {
    std::lock_guard lock(claims_mutex_);
    return claimed_;
  }

 private:
  void release_claim(const std::string& task_id) {
    std::lock_guard lock(claims_mutex_);
    claimed_.erase(task_id);
  }

  // Taken before the map's own lock, never the other way round.
  mutable std::mutex claims_mutex_;
  std::set<std::string, std::less<>> claimed_;
  mutable std::mutex leaving_mutex_;
  std::condition_variable left_;
  std::size_t waiting_ = 0;
};

}  // namespace veltrin
