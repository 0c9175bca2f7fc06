/*
 * Lends out a fixed number of bytes, blocking callers until one unit fits and waking them when
 * bytes return.
 */
#include "backup/body_budget.h"

#include <algorithm>

namespace veltrin {

BodyBudget::Lease BodyBudget::take(std::uint64_t unit, std::size_t most) {
  const std::uint64_t first = std::min(unit, total_);
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [&] { return free_ >= first; });
  std::uint64_t taken = first;
  std::size_t units = 1;
  // With 48 bytes free, unit 20 and most 4, this stops at two units.
  while (units < most && unit <= free_ - taken) {
    taken += unit;
    ++units;
  }
  free_ -= taken;
  return Lease(this, taken, units);
}

void BodyBudget::give_back(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    free_ += bytes;
  }
  freed_.notify_all();
}

}  // namespace veltrin
