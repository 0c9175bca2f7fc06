#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

namespace veltrin {

// The memory for part bodies that the files of one task share while several are in flight, so
// that a window of large files takes no more than one large file would.
class BodyBudget {
 public:
  // What one file holds of the budget; given back when it goes.
  class Lease {
   public:
    Lease() = default;
    Lease(BodyBudget* budget, std::uint64_t bytes, std::size_t units)
        : budget_(budget), bytes_(bytes), units_(units) {}
    Lease(Lease&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)),
          bytes_(std::exchange(other.bytes_, 0)),
          units_(std::exchange(other.units_, 0)) {}
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (budget_ != nullptr) budget_->give_back(bytes_);
    }
    std::size_t units() const { return units_; }

   private:
    BodyBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
    std::size_t units_ = 0;
  };

  explicit BodyBudget(std::uint64_t bytes) : total_(bytes), free_(bytes) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Waits until one body of `unit` bytes fits (a body larger than the whole budget waits for all
  // of it), then takes as many as are free, at most `most`.
  Lease take(std::uint64_t unit, std::size_t most);

 private:
  void give_back(std::uint64_t bytes);

  const std::uint64_t total_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t free_;
};

}  // namespace veltrin
