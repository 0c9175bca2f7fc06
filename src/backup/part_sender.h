#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/byte_buffer.h"

namespace veltrin {

// Sends the parts of one file while the next ones are read and sealed: each part body goes out
// on a thread of its own, at most `in_flight` at once, each in the buffer it was sealed in. What
// a part's sending does (authorise, put, record) stays in its own order; only parts overlap.
// Before a body is sent, `digest` sees it, every body in the order they were handed over, so a
// running hash over them needs no time of the thread that seals.
class PartSender {
 public:
  using Digest = std::function<void(std::span<const std::uint8_t> body)>;
  using Send = std::function<std::expected<void, std::string>(std::uint32_t part_number,
                                                              std::span<const std::uint8_t> body)>;

  PartSender(std::size_t in_flight, Digest digest, Send send);
  PartSender(const PartSender&) = delete;
  PartSender& operator=(const PartSender&) = delete;
  // Waits for every part still on the wire.
  ~PartSender();

  // A buffer to seal the next part into, once one is free; nullptr after a part failed, since
  // nothing more is to be sent then.
  ByteBuffer* next_buffer();
  // Digests and sends the part in `buffer` (from next_buffer).
  void send(ByteBuffer* buffer, std::uint32_t part_number);
  // Digests the part in `buffer` without sending it: it went out before.
  void digest_only(ByteBuffer* buffer);
  // Gives back a buffer that is neither digested nor sent.
  void give_back(ByteBuffer* buffer);
  // Waits for every part sent; the failure of the lowest part number that failed, if any.
  std::expected<void, std::string> finish();

 private:
  struct Job {
    ByteBuffer* buffer;
    std::uint32_t part_number;  // 0: digested only
    std::uint64_t turn;         // its place in the digest's order
  };
  void hand_over(ByteBuffer* buffer, std::uint32_t part_number);
  void digest_in_turn(const Job& job);
  void work(const std::stop_token& stop);
  void settle(ByteBuffer* buffer, std::uint32_t part_number,
              std::expected<void, std::string> outcome);

  Digest digest_;
  Send send_;
  std::vector<std::unique_ptr<ByteBuffer>> buffers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ByteBuffer*> free_;
  std::deque<Job> waiting_;
  std::size_t busy_ = 0;
  std::uint64_t turns_given_ = 0;
  std::uint64_t turns_done_ = 0;
  std::optional<std::pair<std::uint32_t, std::string>> failure_;
  bool closing_ = false;
  std::vector<std::jthread> workers_;
};

}  // namespace veltrin
