#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace veltrin {

// The files of one run that are in flight together: each runs `work` on one of `width` threads,
// and their outcomes come back in the order the files were started, whatever order they end in.
// A file may weigh more than one (a large one, whose memory counts): the weights of the files
// running add up to `width` at most.
// At most `span` files are started and not yet taken back, so one slow file holds back those
// after it by a bounded distance only.
template <typename Outcome>
class FileWindow {
 public:
  using Work = std::function<Outcome(std::size_t index)>;
  using Ended = std::pair<std::size_t, Outcome>;

  FileWindow(std::size_t width, std::size_t span, Work work)
      : work_(std::move(work)), width_(width), span_(std::max(span, width)) {
    for (std::size_t i = 0; i < width_; ++i)
      threads_.emplace_back([this] { serve(); });
  }
  FileWindow(const FileWindow&) = delete;
  FileWindow& operator=(const FileWindow&) = delete;
  // Waits for the files still running.
  ~FileWindow() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    startable_.notify_all();
    threads_.clear();
  }

  // Waits until another file may start, or until the earliest file started has ended: then
  // that file's outcome, which is taken back.
  std::optional<Ended> wait_for_room(std::size_t weight = 1) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return front_ended() || has_room(weight); });
    if (front_ended()) return take_front();
    return std::nullopt;
  }

  // Only once wait_for_room has found room for this weight.
  void start(std::size_t index, std::size_t weight = 1) {
    {
      std::lock_guard lock(mutex_);
      entries_.push_back({index, std::nullopt});
      waiting_.push_back({index, fitted(weight)});
      running_ += fitted(weight);
    }
    startable_.notify_one();
  }

  // The outcome of the earliest file started, once it has ended; nullopt when none is left.
  std::optional<Ended> next_ended() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entries_.empty() || front_ended(); });
    if (entries_.empty()) return std::nullopt;
    return take_front();
  }

 private:
  struct Entry {
    std::size_t index;
    std::optional<Outcome> outcome;
  };

  // A file heavier than the whole window runs alone.
  std::size_t fitted(std::size_t weight) const {
    return std::clamp<std::size_t>(weight, 1, width_);
  }
  bool has_room(std::size_t weight) const {
    return running_ + fitted(weight) <= width_ && entries_.size() < span_;
  }
  bool front_ended() const { return !entries_.empty() && entries_.front().outcome.has_value(); }
  Ended take_front() {
    Ended ended{entries_.front().index, std::move(*entries_.front().outcome)};
    entries_.pop_front();
    return ended;
  }

  void serve() {
    for (;;) {
      std::size_t index = 0;
      std::size_t weight = 0;
      {
        std::unique_lock lock(mutex_);
        startable_.wait(lock, [&] { return closing_ || !waiting_.empty(); });
        if (waiting_.empty()) return;
        std::tie(index, weight) = waiting_.front();
        waiting_.pop_front();
      }
      Outcome outcome = work_(index);
      {
        std::lock_guard lock(mutex_);
        for (Entry& entry : entries_) {
          if (entry.index == index) entry.outcome.emplace(std::move(outcome));
        }
        running_ -= weight;
      }
      changed_.notify_one();
    }
  }

  Work work_;
  const std::size_t width_;
  const std::size_t span_;
  std::mutex mutex_;
  // Apart, so that a file's end wakes only the one thread that takes outcomes back, and a start
  // only one thread of the window.
  std::condition_variable changed_;
  std::condition_variable startable_;
  std::deque<Entry> entries_;                                // started and not taken back, in order
  std::deque<std::pair<std::size_t, std::size_t>> waiting_;  // started, no thread yet; weights
  std::size_t running_ = 0;                                  // the weights of those started
  bool closing_ = false;
  std::vector<std::jthread> threads_;  // last: they use everything above
};

}  // namespace veltrin
