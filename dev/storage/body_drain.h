#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "crypto/digest.h"
#include "storage/io_buffer.h"

namespace veltrin::dev {

// Hashes and writes a large body's buffers, as they are handed over, on two threads of their own
// while the next ones arrive, so that receiving, hashing and writing a part overlap instead of
// taking turns. Buffers are hashed and written in the order they were handed over.
class BodyDrain {
 public:
  BodyDrain(int fd, std::filesystem::path path, Md5& hash);
  BodyDrain(const BodyDrain&) = delete;
  BodyDrain& operator=(const BodyDrain&) = delete;
  // Stops both threads; what was not yet written is dropped.
  ~BodyDrain();

  // A free buffer to fill, once one is.
  std::span<char> take();
  // Hands over the first `size` bytes of the buffer from take().
  void hand_over(std::span<char> buffer, std::size_t size);
  // Waits until everything handed over is hashed and written; the first write failure, if any.
  std::expected<void, std::string> finish();

 private:
  struct Chunk {
    std::size_t slot;
    std::size_t size;
  };
  static constexpr std::size_t kSlots = 8;
  // Both threads: `use` each chunk of `queue` in turn until stopped.
  void serve(std::deque<Chunk>& queue, void (BodyDrain::*use)(const Chunk&));
  void hash(const Chunk& chunk);
  void write(const Chunk& chunk);
  std::size_t slot_of(std::span<char> buffer) const;

  const int fd_;
  const std::filesystem::path path_;
  Md5& hash_;
  std::array<IoBuffer, kSlots> slots_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::array<int, kSlots> users_{};  // threads yet to be done with each slot; 0 when free
  std::deque<Chunk> to_hash_;
  std::deque<Chunk> to_write_;
  std::size_t busy_ = 0;  // chunks not yet done by both threads
  std::optional<std::string> failure_;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;  // last: they use everything above
};

}  // namespace veltrin::dev
