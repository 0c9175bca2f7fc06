/*
 * Hashes a source on its own thread while an upload goes on. read_up_to raises the limit, run
 * reads and hashes up to it, and finish lifts the limit, waits for the thread's loop to end and
 * judges the result. read_, hash_ and failure_ belong to the thread until ended_ is set under the
 * mutex; after that finish uses them without the lock. The source is held by reference and must
 * outlive the object.
 */
#include "backup/source_recheck.h"

#include <algorithm>
#include <memory>
#include <span>

#include "util/encoding.h"

namespace veltrin {
namespace {

constexpr std::size_t kReadSize = 1 << 20;

}  // namespace

SourceRecheck::SourceRecheck(const SourceFile& source, std::uint64_t expected_size)
    : source_(source),
      expected_size_(expected_size),
      thread_([this](const std::stop_token& stop) { run(stop); }) {}

void SourceRecheck::read_up_to(std::uint64_t offset) {
  {
    std::lock_guard lock(mutex_);
    // A lower offset that arrives late does not take back what was allowed.
    allowed_ = std::max(allowed_, offset);
  }
  changed_.notify_all();
}

std::expected<std::string, std::string> SourceRecheck::finish() {
  {
    std::unique_lock lock(mutex_);
    finishing_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return ended_; });
  }
  if (failure_) return std::unexpected(*failure_);
  if (read_ != expected_size_) return std::unexpected(std::string(kSourceContentChanged));
  return hex_encode(hash_.finish());
}

bool SourceRecheck::wait_for_more(const std::stop_token& stop, std::uint64_t& allowed,
                                  bool& finishing) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, stop, [&] { return finishing_ || allowed_ > read_; });
  allowed = allowed_;
  finishing = finishing_;
  return !stop.stop_requested();
}

void SourceRecheck::run(const std::stop_token& stop) {
  // Sized to the file (one byte more shows that it grew) and not cleared first.
  const auto size =
      static_cast<std::size_t>(std::min<std::uint64_t>(kReadSize, expected_size_ + 1));
  const auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  const std::span<std::uint8_t> buffer(storage.get(), size);
  std::uint64_t allowed = 0;
  bool finishing = false;
  while (wait_for_more(stop, allowed, finishing)) {
    // Unless finishing, the wait ended because allowed_ had passed read_, so the difference is
    // above zero. With 10 bytes expected and 4 allowed it reads 4; once finishing it asks for 11,
    // gets 6, and the next read gives 0 and ends the loop.
    const std::uint64_t wanted = finishing ? buffer.size() : allowed - read_;
    auto n = source_.read_at(
        read_, buffer.first(static_cast<std::size_t>(std::min<std::uint64_t>(wanted, size))));
    if (!n) {
      failure_ = n.error();
      break;
    }
    // At the end, or shorter than the parts' reads saw it, which finish tells by the count.
    if (*n == 0) break;
    read_ += *n;
    if (read_ > expected_size_) {
      failure_ = std::string(kSourceSizeChanged);
      break;
    }
    hash_.update(buffer.first(*n));
  }
  {
    // Reached on each way out of the loop, failures included, so finish does not wait for a loop
    // that is over.
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
}

}  // namespace veltrin
