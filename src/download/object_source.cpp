#include "download/object_source.h"

#include <algorithm>
#include <utility>

#include "oss/object_reads.h"
#include "util/encoding.h"

namespace veltrin {
namespace {

// What the transfer hands to the reader at a time: small, so that deciphering and writing
// follow the transfer closely instead of waiting for a whole range.
constexpr std::uint64_t kSegmentSize = 128 << 10;
// Segments fetched and not yet read: enough for the transfer to go on while the reader writes.
constexpr std::size_t kSegmentsAhead = 64;

}  // namespace

ObjectByteSource::ObjectByteSource(const OssClient& client, std::string key, std::uint64_t size,
                                   std::stop_token abandon)
    : client_(client), key_(std::move(key)), size_(size), abandon_(std::move(abandon)) {
  fetch_from(0);
}

ObjectByteSource::~ObjectByteSource() {
  fetcher_.request_stop();
  changed_.notify_all();
}

void ObjectByteSource::fetch_from(std::uint64_t start) {
  if (fetcher_.joinable()) {
    fetcher_.request_stop();
    changed_.notify_all();
    fetcher_.join();
  }
  {
    std::lock_guard lock(mutex_);
    ready_.clear();
    fetched_all_ = false;
    error_.reset();
  }
  current_ = Segment{start, {}};
  if (abandon_.stop_requested()) {
    std::lock_guard lock(mutex_);
    fetched_all_ = true;
    return;
  }
  // What fits in one segment is fetched at once on the reader's thread: a restore of many small
  // files would otherwise start and end a thread for each, which costs more than its transfer.
  if (size_ - std::min(size_, start) <= kSegmentSize) {
    fetch(std::stop_token(), start);
    return;
  }
  fetcher_ = std::jthread([this, start](const std::stop_token& stop) { fetch(stop, start); });
}

void ObjectByteSource::fetch(const std::stop_token& stop, std::uint64_t start) {
  Segment filling{start, {}};
  filling.bytes.reserve(std::min(kSegmentSize, size_ - std::min(size_, start)));
  // Hands over the segment once full; waits while the reader has one in hand already.
  const auto hand_over = [&]() -> bool {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, stop, [&] { return ready_.size() < kSegmentsAhead; });
    if (stop.stop_requested()) return false;
    ready_.push_back(std::move(filling));
    changed_.notify_all();
    return true;
  };
  const ObjectConsumer take = [&](std::span<const char> bytes) -> std::optional<OssError> {
    while (!bytes.empty()) {
      if (stop.stop_requested() || abandon_.stop_requested()) {
        return OssError::message("read stopped");
      }
      const std::size_t room = static_cast<std::size_t>(kSegmentSize - filling.bytes.size());
      const std::size_t n = std::min(room, bytes.size());
      // As bytes of the segment's own type, so that the copy is one block move, not a loop.
      const auto from = as_bytes(std::string_view(bytes.data(), n));
      filling.bytes.insert(filling.bytes.end(), from.begin(), from.end());
      bytes = bytes.subspan(n);
      if (filling.bytes.size() == kSegmentSize) {
        const std::uint64_t next = filling.end();
        if (!hand_over()) return OssError::message("read stopped");
        filling = Segment{next, {}};
        filling.bytes.reserve(std::min(kSegmentSize, size_ - std::min(size_, next)));
      }
    }
    return std::nullopt;
  };
  auto read = read_object_from(client_, key_, size_, start, take);
  if (read && !filling.bytes.empty() && !hand_over()) return;
  std::lock_guard lock(mutex_);
  if (!read && !stop.stop_requested()) {
    if (!first_error_) first_error_ = read.error();
    error_ = std::move(read.error());
  }
  fetched_all_ = true;
  changed_.notify_all();
}

std::expected<void, std::string> ObjectByteSource::take_segment_holding(std::uint64_t offset) {
  // Behind what was fetched: start again from the segment that holds it.
  if (offset < current_.start) fetch_from(offset - offset % kSegmentSize);
  while (offset >= current_.end()) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait(lock, abandon_, [&] { return !ready_.empty() || fetched_all_; })) {
      return std::unexpected(std::string("read stopped"));
    }
    if (ready_.empty()) {
      if (error_) return std::unexpected(error_->text());
      return std::unexpected(std::string("failed to fill whole buffer"));
    }
    current_ = std::move(ready_.front());
    ready_.pop_front();
    changed_.notify_all();
  }
  return {};
}

std::expected<void, std::string> ObjectByteSource::read(std::uint64_t offset,
                                                        std::span<std::uint8_t> out) {
  if (offset > size_ || out.size() > size_ - offset)
    return std::unexpected(std::string("failed to fill whole buffer"));
  while (!out.empty()) {
    if (offset < current_.start || offset >= current_.end()) {
      if (auto taken = take_segment_holding(offset); !taken) return taken;
    }
    const auto at = static_cast<std::size_t>(offset - current_.start);
    const std::size_t n = std::min(out.size(), current_.bytes.size() - at);
    std::copy_n(current_.bytes.begin() + static_cast<std::ptrdiff_t>(at), n, out.begin());
    out = out.subspan(n);
    offset += n;
  }
  return {};
}

std::optional<OssError> ObjectByteSource::transfer_error() const {
  std::lock_guard lock(mutex_);
  return first_error_;
}

}  // namespace veltrin
