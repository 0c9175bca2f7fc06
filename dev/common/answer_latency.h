#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace veltrin::dev {

// A fixed wait before each answer of a stand-in, as a network's round trip adds one. A waiting
// answer holds only the worker of its own connection (the server gives each connection a worker
// of its own) and no lock, so other connections are served meanwhile. A new latency applies to
// the answers waiting now as well: lowering it to 0 lets them all go at once.
class AnswerLatency {
 public:
  // A day: far beyond any network's round trip.
  static constexpr std::chrono::milliseconds kMost{86'400'000};

  explicit AnswerLatency(std::chrono::milliseconds latency = {}) : latency_(latency) {}

  // Until the latency has passed since the call, or stop().
  void wait();
  void set(std::chrono::milliseconds latency);
  std::chrono::milliseconds latency() const;
  // How many answers wait now.
  std::uint64_t waiting() const;
  // Ends every wait, now and from now on, so that the server can stop.
  void stop();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::milliseconds latency_;  // guarded by mutex_
  std::uint64_t waiting_ = 0;          // guarded by mutex_
  bool stopped_ = false;               // guarded by mutex_
};

}  // namespace veltrin::dev
