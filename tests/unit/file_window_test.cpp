#include "backup/file_window.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace veltrin {
namespace {

// Work that ends only when the test lets it, and tells which files are running.
class Gate {
 public:
  std::size_t run(std::size_t index) {
    std::unique_lock lock(mutex_);
    running_.insert(index);
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_.contains(index); });
    running_.erase(index);
    return index * 10;
  }
  void release(std::size_t index) {
    std::lock_guard lock(mutex_);
    released_.insert(index);
    changed_.notify_all();
  }
  void wait_running(const std::set<std::size_t>& indexes) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return running_ == indexes; });
  }
  std::set<std::size_t> running() {
    std::lock_guard lock(mutex_);
    return running_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::size_t> running_;
  std::set<std::size_t> released_;
};

TEST(FileWindow, OutcomesComeBackInTheOrderStartedWhateverOrderTheyEnd) {
  Gate gate;
  FileWindow<std::size_t> window(2, 3, [&](std::size_t i) { return gate.run(i); });
  EXPECT_EQ(window.wait_for_room(), std::nullopt);
  window.start(4);
  EXPECT_EQ(window.wait_for_room(), std::nullopt);
  window.start(7);
  gate.wait_running({4, 7});
  // The later one ends first: its thread takes the next file, its outcome waits for the earlier.
  gate.release(7);
  EXPECT_EQ(window.wait_for_room(), std::nullopt);
  window.start(9);
  gate.wait_running({4, 9});
  gate.release(9);
  // Three are out and not taken back: no room until the earliest ends.
  gate.release(4);
  std::vector<std::pair<std::size_t, std::size_t>> ended;
  while (auto next = window.wait_for_room())
    ended.push_back(*next);
  while (auto next = window.next_ended())
    ended.push_back(*next);
  EXPECT_EQ(ended, (std::vector<std::pair<std::size_t, std::size_t>>{{4, 40}, {7, 70}, {9, 90}}));
}

TEST(FileWindow, NoMoreThanItsWidthRunAtOnce) {
  Gate gate;
  FileWindow<std::size_t> window(2, 8, [&](std::size_t i) { return gate.run(i); });
  window.start(0);
  window.start(1);
  gate.wait_running({0, 1});
  gate.release(1);
  // The slot of file 1 is free again, though its outcome waits for file 0's.
  EXPECT_EQ(window.wait_for_room(), std::nullopt);
  window.start(2);
  gate.wait_running({0, 2});
  gate.release(0);
  gate.release(2);
  std::vector<std::size_t> order;
  while (auto next = window.next_ended())
    order.push_back(next->first);
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2}));
}

TEST(FileWindow, AHeavyFileWaitsUntilItsWeightFits) {
  Gate gate;
  FileWindow<std::size_t> window(3, 8, [&](std::size_t i) { return gate.run(i); });
  window.start(0);
  window.start(1);
  gate.wait_running({0, 1});
  std::jthread releaser([&] { gate.release(1); });
  // A light file would fit beside the two; one of weight 2 only once file 1 is done.
  EXPECT_EQ(window.wait_for_room(2), std::nullopt);
  EXPECT_EQ(gate.running(), (std::set<std::size_t>{0}));
  window.start(2, 2);
  gate.wait_running({0, 2});
  // Heavier than the whole window: it runs, alone.
  gate.release(0);
  gate.release(2);
  std::vector<std::size_t> order;
  while (auto next = window.wait_for_room(5))
    order.push_back(next->first);
  window.start(3, 5);
  gate.wait_running({3});
  gate.release(3);
  while (auto next = window.next_ended())
    order.push_back(next->first);
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace veltrin
