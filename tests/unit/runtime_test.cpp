/*
 * Checks a Runtime that runs posted commands, blocking tasks that receive a stop token, and
 * timers. Tests learn of progress through promises, counters and condition variables. Shutdown
 * must stop and wait for the tasks, drop timers that are not yet due, and refuse later work.
 */
#include "context/runtime.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

namespace veltrin {
namespace {

using namespace std::chrono_literals;
// Only a bound on a hang; nothing here measures speed.
constexpr auto kPatience = 30s;

// Blocks until stop is requested.
void wait_for_stop(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  // The predicate never holds, so only the stop request ends the wait. The overload taking a stop
  // token exists on condition_variable_any alone, not on condition_variable.
  cv.wait(lock, stop, [] { return false; });
}

// Every task must be running at the same moment for any of them to get past the gate, so a
// bounded pool of task threads would fail this.
TEST(Runtime, ManyBlockingTasksRunAtOnce) {
  Runtime runtime(2);
  constexpr int kTasks = 48;
  std::mutex mutex;
  std::condition_variable gate;
  int arrived = 0;
  int passed = 0;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(runtime.spawn("gate", [&](std::stop_token) {
      std::unique_lock lock(mutex);
      ++arrived;
      gate.notify_all();
      // The count never goes down, so a task that wakes late still finds the gate open.
      if (gate.wait_for(lock, kPatience, [&] { return arrived == kTasks; })) ++passed;
    }));
  }
  // The tasks ignore their stop token and finish through the gate. Reading passed without the lock
  // below relies on shutdown having waited for them.
  runtime.shutdown();
  EXPECT_EQ(passed, kTasks);
}

TEST(Runtime, CommandsRunWhileTasksBlock) {
  Runtime runtime(2);
  // Eight blockers against a runtime built with 2: if commands shared threads with tasks, the post
  // below would never run.
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(runtime.spawn("blocker", wait_for_stop));
  std::promise<void> ran;
  ASSERT_TRUE(runtime.post([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(runtime.running_tasks(), 8u);
}

TEST(Runtime, ShutdownStopsBlockedTasksAndRefusesNewWork) {
  Runtime runtime(2);
  std::atomic<int> stopped{0};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(runtime.spawn("blocker", [&](std::stop_token stop) {
      wait_for_stop(stop);
      ++stopped;
    }));
  }
  runtime.shutdown();
  EXPECT_EQ(stopped, 4);
  EXPECT_EQ(runtime.running_tasks(), 0u);
  EXPECT_TRUE(runtime.stopping());
  EXPECT_FALSE(runtime.post([] {}));
  EXPECT_FALSE(runtime.spawn("late", [](std::stop_token) {}));
  runtime.shutdown();  // a second call is harmless
}

TEST(Runtime, FinishedTasksAreNoLongerCounted) {
  Runtime runtime(2);
  std::promise<void> done;
  ASSERT_TRUE(runtime.spawn("short", [&](std::stop_token) { done.set_value(); }));
  done.get_future().wait();
  ASSERT_TRUE(runtime.spawn("blocker", wait_for_stop));
  // The promise is set inside the task body, before the runtime can take the task off its count,
  // so the count may briefly read 2. The loop allows about a second for it to settle.
  for (int i = 0; i < 1000 && runtime.running_tasks() != 1; ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(runtime.running_tasks(), 1u);
}

TEST(Runtime, TimersFireInOrderAndCancelledOnesNever) {
  Runtime runtime(2);
  std::mutex mutex;
  std::vector<std::string> fired;
  std::promise<void> last;
  auto record = [&](std::string name) {
    std::lock_guard lock(mutex);
    fired.push_back(std::move(name));
  };
  Timer cancelled = runtime.call_after(10ms, [&] { record("cancelled"); });
  // Registered before "early" but due after it, so the order must follow the due time. The
  // returned handle is dropped, and the timer still fires.
  runtime.call_after(60ms, [&] {
    record("late");
    last.set_value();
  });
  runtime.call_after(20ms, [&] { record("early"); });
  cancelled.cancel();
  EXPECT_FALSE(cancelled.active());
  // The cancelled timer was due at 10 ms and this one at 60 ms, so a failed cancel would normally
  // have left its record by now.
  ASSERT_EQ(last.get_future().wait_for(kPatience), std::future_status::ready);
  std::lock_guard lock(mutex);
  EXPECT_EQ(fired, (std::vector<std::string>{"early", "late"}));
}

TEST(Runtime, ShutdownDropsPendingTimers) {
  std::atomic<bool> fired{false};
  {
    Runtime runtime(2);
    // The runtime is destroyed with an hour left on this timer; waiting for it would hang the
    // test.
    runtime.call_after(1h, [&] { fired = true; });
  }
  EXPECT_FALSE(fired);
}

}  // namespace
}  // namespace veltrin
