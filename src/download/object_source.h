#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "crypto/stream_format.h"
#include "oss/oss_client.h"
#include "oss/oss_error.h"

namespace veltrin {

// An object read as it arrives, with no copy of it on disk: a thread of its own fetches its
// ranges in order and hands them over in segments of 128 KiB, at most 8 MiB ahead of the reader,
// so the transfer overlaps the reader's decryption and writing; what fits in one segment is
// fetched on the reader's thread instead. A read behind what is held starts the fetching again
// from there (a second decoding attempt starts over at byte 0). Once `abandon` is stopped, reads
// fail and the transfer ends.
class ObjectByteSource final : public ByteSource {
 public:
  ObjectByteSource(const OssClient& client, std::string key, std::uint64_t size,
                   std::stop_token abandon = {});
  ObjectByteSource(const ObjectByteSource&) = delete;
  ObjectByteSource& operator=(const ObjectByteSource&) = delete;
  ~ObjectByteSource() override;

  std::uint64_t size() const override { return size_; }
  // A read past the end fails with "failed to fill whole buffer"; one the transfer failed fails
  // with its text, and transfer_error() then tells what it was (the first such failure).
  std::expected<void, std::string> read(std::uint64_t offset, std::span<std::uint8_t> out) override;
  std::optional<OssError> transfer_error() const;

 private:
  struct Segment {
    std::uint64_t start = 0;
    std::vector<std::uint8_t> bytes;
    std::uint64_t end() const { return start + bytes.size(); }
  };

  void fetch_from(std::uint64_t start);
  void fetch(const std::stop_token& stop, std::uint64_t start);
  std::expected<void, std::string> take_segment_holding(std::uint64_t offset);

  const OssClient& client_;
  const std::string key_;
  const std::uint64_t size_;
  const std::stop_token abandon_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Segment> ready_;
  bool fetched_all_ = false;
  std::optional<OssError> error_;
  // Kept when the fetching starts again: a read that failed for it may be retried on other terms.
  std::optional<OssError> first_error_;
  Segment current_;
  std::jthread fetcher_;
};

}  // namespace veltrin
