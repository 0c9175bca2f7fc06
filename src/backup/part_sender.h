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
// `digest` sees every body, in the order they were handed over, on a thread of its own while the
// part is sent, so a running hash over them takes time of neither the sealing nor the sending.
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
    std::uint32_t part_number;
  };
  struct Slot {
    std::unique_ptr<ByteBuffer> buffer;
    int users;  // its digest and its sending, while they are to come
  };
  void hand_over(ByteBuffer* buffer, std::uint32_t part_number);
  Slot& slot_of(const ByteBuffer* buffer);
  void send_parts();
  void digest_parts();
  void release(ByteBuffer* buffer);

  Digest digest_;
  Send send_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ByteBuffer*> free_;
  std::deque<Job> to_send_;
  std::deque<ByteBuffer*> to_digest_;
  std::size_t busy_ = 0;
  std::optional<std::pair<std::uint32_t, std::string>> failure_;
  bool closing_ = false;
  std::vector<std::jthread> workers_;  // last: they use everything above
};

}  // namespace veltrin
