/*
 * Keeps files open for a set time, each on its own thread, until the time is up or stop() is
 * called.
 */
#include "sqlserver/file_holds.h"

namespace veltrin::dev {

void FileHolds::hold(UniqueFd file, std::chrono::duration<double> how_long) {
  std::lock_guard lock(mutex_);
  reap_locked();
  // After stop() nothing is held, and the file closes on return.
  if (stopped_) return;
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(how_long);
  auto hold = std::make_unique<Hold>();
  Hold* raw = hold.get();
  raw->thread = std::thread([this, raw, until, held = std::move(file)]() mutable {
    std::unique_lock wait_lock(mutex_);
    // Waiting releases the mutex; the predicate also catches a stop that came before the wait.
    stopping_.wait_until(wait_lock, until, [this] { return stopped_; });
    held.reset();
    raw->done = true;
  });
  holds_.push_back(std::move(hold));
}

// Joining under the lock cannot deadlock, as done becomes visible only once its thread has
// released the mutex.
void FileHolds::reap_locked() {
  for (auto it = holds_.begin(); it != holds_.end();) {
    if (!(*it)->done) {
      ++it;
      continue;
    }
    (*it)->thread.join();
    it = holds_.erase(it);
  }
}

void FileHolds::stop() {
  std::list<std::unique_ptr<Hold>> holds;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    // Joined outside the lock, which the threads need to wake.
    holds.swap(holds_);
  }
  stopping_.notify_all();
  for (auto& hold : holds)
    hold->thread.join();
}

}  // namespace veltrin::dev
