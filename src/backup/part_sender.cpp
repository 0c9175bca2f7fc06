/*
 * Passes a fixed set of buffers round between the caller, the sending threads and one digesting
 * thread. A buffer leaves free_ through next_buffer, is queued by hand_over for one or both kinds
 * of worker, and returns to free_ when its last user releases it. One mutex guards the queues,
 * counts and first failure; sending and digesting run outside it.
 */
#include "backup/part_sender.h"

#include <algorithm>

namespace veltrin {

PartSender::PartSender(std::size_t in_flight, Digest digest, Send send)
    : digest_(std::move(digest)), send_(std::move(send)) {
  for (std::size_t i = 0; i < in_flight; ++i) {
    // Each buffer has its own heap allocation, so the raw pointers in free_ and the queues stay
    // valid when slots_ grows.
    slots_.push_back({std::make_unique<ByteBuffer>(), 0});
    free_.push_back(slots_.back().buffer.get());
  }
  for (std::size_t i = 0; i < in_flight; ++i)
    workers_.emplace_back([this] { send_parts(); });
  workers_.emplace_back([this] { digest_parts(); });
}

PartSender::~PartSender() {
  (void)finish();
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  // Joins the workers. They watch closing_ and not the jthread stop token, so without the flag set
  // above this would wait forever.
  workers_.clear();
}

ByteBuffer* PartSender::next_buffer() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return failure_ || !free_.empty(); });
  if (failure_) return nullptr;
  ByteBuffer* buffer = free_.back();
  free_.pop_back();
  return buffer;
}

void PartSender::send(ByteBuffer* buffer, std::uint32_t part_number) {
  hand_over(buffer, part_number);
}

void PartSender::digest_only(ByteBuffer* buffer) {
  hand_over(buffer, 0);
}

// Part number 0 stands for digesting alone, so real part numbers must start at 1.
void PartSender::hand_over(ByteBuffer* buffer, std::uint32_t part_number) {
  {
    std::lock_guard lock(mutex_);
    slot_of(buffer).users = part_number == 0 ? 1 : 2;
    to_digest_.push_back(buffer);
    if (part_number != 0) to_send_.push_back({buffer, part_number});
    // Counts buffers handed over, not parts: a buffer still held by the caller does not keep
    // finish waiting.
    ++busy_;
  }
  // Callers and both kinds of worker wait on this one condition, so waking a single thread could
  // reach one that has nothing to do.
  changed_.notify_all();
}

void PartSender::give_back(ByteBuffer* buffer) {
  {
    std::lock_guard lock(mutex_);
    free_.push_back(buffer);
  }
  changed_.notify_all();
}

std::expected<void, std::string> PartSender::finish() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return busy_ == 0; });
  if (failure_) return std::unexpected(failure_->second);
  return {};
}

PartSender::Slot& PartSender::slot_of(const ByteBuffer* buffer) {
  return *std::ranges::find_if(slots_,
                               [&](const Slot& slot) { return slot.buffer.get() == buffer; });
}

void PartSender::send_parts() {
  for (;;) {
    Job job{};
    // After a failure the parts still waiting are not sent: the file's attempt is over.
    bool failed = false;
    {
      std::unique_lock lock(mutex_);
      // A closing worker leaves only once its queue is empty.
      changed_.wait(lock, [&] { return closing_ || !to_send_.empty(); });
      if (to_send_.empty()) return;
      job = to_send_.front();
      to_send_.pop_front();
      failed = failure_.has_value();
    }
    std::expected<void, std::string> outcome;
    if (!failed) outcome = send_(job.part_number, job.buffer->span());
    std::lock_guard lock(mutex_);
    // Parts may fail in any order; if part 5 fails and then part 3, the error of part 3 is kept.
    if (!outcome && (!failure_ || job.part_number < failure_->first)) {
      failure_.emplace(job.part_number, std::move(outcome.error()));
    }
    // Also reached for a part that was skipped or failed, otherwise busy_ would never fall to 0
    // and finish would hang.
    release(job.buffer);
  }
}

// One thread takes the bodies in the order they were handed over, beside their sending: every
// part is digested, also after a failure.
void PartSender::digest_parts() {
  for (;;) {
    ByteBuffer* buffer = nullptr;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return closing_ || !to_digest_.empty(); });
      if (to_digest_.empty()) return;
      buffer = to_digest_.front();
      to_digest_.pop_front();
    }
    digest_(buffer->span());
    std::lock_guard lock(mutex_);
    release(buffer);
  }
}

// Called with the lock held; the buffer is free once its digest and its sending are both done.
void PartSender::release(ByteBuffer* buffer) {
  if (--slot_of(buffer).users > 0) return;
  free_.push_back(buffer);
  --busy_;
  changed_.notify_all();
}

}  // namespace veltrin
