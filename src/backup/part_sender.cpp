#include "backup/part_sender.h"

namespace veltrin {

PartSender::PartSender(std::size_t in_flight, Digest digest, Send send)
    : digest_(std::move(digest)), send_(std::move(send)) {
  for (std::size_t i = 0; i < in_flight; ++i) {
    buffers_.push_back(std::make_unique<ByteBuffer>());
    free_.push_back(buffers_.back().get());
  }
  for (std::size_t i = 0; i < in_flight; ++i)
    workers_.emplace_back([this](const std::stop_token& stop) { work(stop); });
}

PartSender::~PartSender() {
  (void)finish();
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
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

void PartSender::hand_over(ByteBuffer* buffer, std::uint32_t part_number) {
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back({buffer, part_number, turns_given_++});
    ++busy_;
  }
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

void PartSender::work(const std::stop_token&) {
  for (;;) {
    Job job{};
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return closing_ || !waiting_.empty(); });
      if (waiting_.empty()) return;
      job = waiting_.front();
      waiting_.pop_front();
    }
    // After a failure the parts still waiting are not sent: the file's attempt is over. Every
    // part is digested all the same, since later ones wait for their turn.
    std::expected<void, std::string> outcome;
    {
      std::lock_guard lock(mutex_);
      if (failure_) outcome = std::unexpected(std::string());
    }
    digest_in_turn(job);
    if (outcome && job.part_number != 0) outcome = send_(job.part_number, job.buffer->span());
    settle(job.buffer, job.part_number, std::move(outcome));
  }
}

// Jobs are taken in the order they were handed over and every buffer has a worker, so the job
// whose turn it is always runs: none waits for ever.
void PartSender::digest_in_turn(const Job& job) {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return turns_done_ == job.turn; });
  }
  digest_(job.buffer->span());
  {
    std::lock_guard lock(mutex_);
    ++turns_done_;
  }
  changed_.notify_all();
}

void PartSender::settle(ByteBuffer* buffer, std::uint32_t part_number,
                        std::expected<void, std::string> outcome) {
  {
    std::lock_guard lock(mutex_);
    if (!outcome && !outcome.error().empty() && (!failure_ || part_number < failure_->first)) {
      failure_.emplace(part_number, std::move(outcome.error()));
    }
    free_.push_back(buffer);
    --busy_;
  }
  changed_.notify_all();
}

}  // namespace veltrin
