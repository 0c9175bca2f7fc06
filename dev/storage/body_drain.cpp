/*
 * Passes filled buffers from one producer to two worker threads, one hashing and one writing, each
 * with its own queue. A slot is free, held by the producer, or counted down by the workers, and
 * becomes free again when both are done. That state sits behind one mutex and one condition
 * variable. The caller repeats take and hand-over, then waits for finish before using the hash.
 */
#include "storage/body_drain.h"

#include <algorithm>

#include "util/encoding.h"
#include "util/file_io.h"

namespace veltrin::dev {

BodyDrain::BodyDrain(int fd, std::filesystem::path path, Md5& hash)
    : fd_(fd), path_(std::move(path)), hash_(hash) {
  threads_.emplace_back([this] { serve(to_hash_, &BodyDrain::hash); });
  threads_.emplace_back([this] { serve(to_write_, &BodyDrain::write); });
}

BodyDrain::~BodyDrain() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // Clearing joins the threads, which may be in the middle of a chunk; doing it here means they
  // end before the members they use.
  threads_.clear();
}

std::span<char> BodyDrain::take() {
  std::unique_lock lock(mutex_);
  std::size_t slot = 0;
  changed_.wait(lock, [&] {
    auto free = std::ranges::find(users_, 0);
    slot = static_cast<std::size_t>(free - users_.begin());
    return free != users_.end();
  });
  users_[slot] = -1;  // taken, not yet handed over
  return slots_[slot].bytes();
}

void BodyDrain::hand_over(std::span<char> buffer, std::size_t size) {
  const std::size_t slot = slot_of(buffer);
  {
    std::lock_guard lock(mutex_);
    // One count for each worker; serve() takes them off, and the last one frees the slot and
    // lowers busy_.
    users_[slot] = 2;
    to_hash_.push_back({slot, size});
    to_write_.push_back({slot, size});
    ++busy_;
  }
  changed_.notify_all();
}

std::expected<void, std::string> BodyDrain::finish() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return busy_ == 0; });
  if (failure_) return std::unexpected(*failure_);
  return {};
}

void BodyDrain::serve(std::deque<Chunk>& queue, void (BodyDrain::*use)(const Chunk&)) {
  for (;;) {
    Chunk chunk{};
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !queue.empty(); });
      if (stopping_) return;
      chunk = queue.front();
      queue.pop_front();
    }
    (this->*use)(chunk);
    {
      std::lock_guard lock(mutex_);
      if (--users_[chunk.slot] == 0) --busy_;
    }
    changed_.notify_all();
  }
}

void BodyDrain::hash(const Chunk& chunk) {
  hash_.update(as_bytes(std::string_view(slots_[chunk.slot].bytes().data(), chunk.size)));
}

void BodyDrain::write(const Chunk& chunk) {
  {
    std::lock_guard lock(mutex_);
    // After a failure later chunks are skipped but still counted off in serve(), so take() and
    // finish() do not wait for ever.
    if (failure_) return;
  }
  auto written = write_all(
      fd_, as_bytes(std::string_view(slots_[chunk.slot].bytes().data(), chunk.size)), path_);
  if (!written) {
    std::lock_guard lock(mutex_);
    failure_ = written.error();
  }
}

std::size_t BodyDrain::slot_of(std::span<char> buffer) const {
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (slots_[i].bytes().data() == buffer.data()) return i;
  }
  return kSlots;  // never: buffers come from take()
}

}  // namespace veltrin::dev
