/*
 * Holds answers back for a latency that may change during the wait; waiters and setters share one
 * mutex and one condition variable.
 */
#include "common/answer_latency.h"

namespace veltrin::dev {

void AnswerLatency::wait() {
  std::unique_lock lock(mutex_);
  if (latency_.count() == 0 || stopped_) return;
  const auto arrived = std::chrono::steady_clock::now();
  ++waiting_;
  // The deadline is worked out again after each change of the latency.
  while (!stopped_) {
    // Counted from arrival: an answer 300 ms into a 500 ms wait leaves at once when the latency
    // drops to 200 ms.
    const auto due = arrived + latency_;
    if (std::chrono::steady_clock::now() >= due) break;
    changed_.wait_until(lock, due);
  }
  --waiting_;
}

void AnswerLatency::set(std::chrono::milliseconds latency) {
  {
    std::lock_guard lock(mutex_);
    latency_ = latency;
  }
  changed_.notify_all();
}

std::chrono::milliseconds AnswerLatency::latency() const {
  std::lock_guard lock(mutex_);
  return latency_;
}

std::uint64_t AnswerLatency::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void AnswerLatency::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

}  // namespace veltrin::dev
