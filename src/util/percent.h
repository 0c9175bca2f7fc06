#pragma once

#include <cstdint>

namespace veltrin {

// Divided first, then multiplied by 100, as the page's progress figures are; 0 of nothing is 0.
inline double percent(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return 0.0;
  return static_cast<double>(part) / static_cast<double>(whole) * 100.0;
}

}  // namespace veltrin
