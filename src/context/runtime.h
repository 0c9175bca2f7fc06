#pragma once

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace veltrin {

class Runtime;

// A pending call_after. Dropping the handle does not cancel; cancel() does, unless the callback
// has already begun.
class Timer {
 public:
  Timer() = default;
  void cancel();
  bool active() const;

 private:
  friend class Runtime;
  struct State;
  explicit Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Owns every thread of the program but the UI thread: a pool for commands, one thread for timers,
// and one thread per long task, so any number of backups and downloads can block on I/O at once
// without holding up commands or each other. shutdown() (also run by the destructor) stops the
// timers, asks every task to stop through its stop token and joins everything.
class Runtime {
 public:
  explicit Runtime(std::size_t worker_threads = default_worker_threads());
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  static std::size_t default_worker_threads();

  // Short work such as a command body. False once shutdown has begun; the work is then dropped.
  bool post(std::function<void()> work);

  // A long task on a thread of its own. It should return promptly once `stop` is requested.
  // False once shutdown has begun.
  bool spawn(std::string name, std::function<void(std::stop_token stop)> task);

  // Runs `callback` on the timer thread after `delay`; callbacks must be short (post the rest).
  Timer call_after(std::chrono::steady_clock::duration delay, std::function<void()> callback);

  // Requested when shutdown begins; long blocking calls (transfers) watch it.
  std::stop_token stop_token() const { return stop_.get_token(); }
  bool stopping() const { return stop_.stop_requested(); }

  std::size_t running_tasks() const;

  void shutdown();

 private:
  struct Task {
    std::string name;
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_finished_tasks_locked();

  std::stop_source stop_;
  asio::thread_pool pool_;
  asio::io_context timers_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> timers_guard_;
  std::thread timer_thread_;

  mutable std::mutex tasks_mutex_;
  std::list<Task> tasks_;
  bool shut_down_ = false;
  std::mutex shutdown_mutex_;
};

}  // namespace veltrin
