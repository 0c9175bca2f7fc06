/*
 * Runs work on a shared pool, on one thread that drives an asio io_context for delays, and on a
 * separate thread for each spawned task. The stop source ties them together: once shutdown
 * requests it, post and spawn refuse work and call_after returns a timer that is already finished.
 * Timer handles share their state with the queued handlers, so a handle may be dropped while its
 * callback is still pending.
 */
#include "context/runtime.h"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace veltrin {

struct Timer::State {
  explicit State(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> finished{false};
};

void Timer::cancel() {
  if (!state_) return;
  state_->cancelled = true;
  // The asio timer belongs to the timer thread; cancel it there.
  auto state = state_;
  asio::post(state->timer.get_executor(), [state] { state->timer.cancel(); });
}

bool Timer::active() const {
  return state_ && !state_->cancelled && !state_->finished;
}

std::size_t Runtime::default_worker_threads() {
  // hardware_concurrency may return 0 when the count is unknown; the floor of 4 covers that too.
  return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

Runtime::Runtime(std::size_t worker_threads)
    : pool_(worker_threads),
      timers_guard_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
          timers_.get_executor())),
      timer_thread_([this] { timers_.run(); }) {}

Runtime::~Runtime() {
  shutdown();
}

bool Runtime::post(std::function<void()> work) {
  if (stopping()) return false;
  asio::post(pool_, std::move(work));
  return true;
}

bool Runtime::spawn(std::string name, std::function<void(std::stop_token)> task) {
  std::lock_guard lock(tasks_mutex_);
  // Checked under the lock that shutdown holds while requesting stops, so no task can slip in
  // after that loop and miss its request.
  if (stopping()) return false;
  reap_finished_tasks_locked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The task sees its own stop token, which shutdown requests along with the runtime's.
  tasks_.push_back(Task{std::move(name),
                        std::jthread([task = std::move(task), done](std::stop_token stop) {
                          task(stop);
                          *done = true;
                        }),
                        done});
  return true;
}

void Runtime::reap_finished_tasks_locked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (*it->done) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

Timer Runtime::call_after(std::chrono::steady_clock::duration delay,
                          std::function<void()> callback) {
  auto state = std::make_shared<Timer::State>(timers_);
  if (stopping()) {
    state->finished = true;
    return Timer(state);
  }
  asio::post(timers_, [state, delay, callback = std::move(callback)]() mutable {
    // A cancel that came before the timer was armed found no wait to abort, so only the flag can
    // stop it here.
    if (state->cancelled) return;
    state->timer.expires_after(delay);
    state->timer.async_wait([state, callback = std::move(callback)](const std::error_code& ec) {
      // A timer that expired just before cancel() delivers no error, hence the second look at the
      // flag.
      if (ec || state->cancelled) return;
      callback();
      state->finished = true;
    });
  });
  return Timer(state);
}

std::size_t Runtime::running_tasks() const {
  std::lock_guard lock(tasks_mutex_);
  return static_cast<std::size_t>(
      std::count_if(tasks_.begin(), tasks_.end(), [](const Task& t) { return !*t.done; }));
}

// Must not run on one of the runtime's own threads, since it joins them. A second caller waits
// until the first has finished.
void Runtime::shutdown() {
  std::lock_guard once(shutdown_mutex_);
  if (shut_down_) return;
  shut_down_ = true;
  {
    std::lock_guard lock(tasks_mutex_);
    stop_.request_stop();
    for (auto& task : tasks_)
      task.thread.request_stop();
  }
  timers_guard_.reset();
  timers_.stop();
  if (timer_thread_.joinable()) timer_thread_.join();
  // Joined outside tasks_mutex_, because a task that is winding down may still call spawn or
  // running_tasks, which lock it.
  std::list<Task> tasks;
  {
    std::lock_guard lock(tasks_mutex_);
    tasks.swap(tasks_);
  }
  for (auto& task : tasks)
    task.thread.join();
  // Queued commands that have not begun are dropped; the ones running finish first.
  pool_.stop();
  pool_.join();
}

}  // namespace veltrin
