#pragma once

#include <cstdint>
#include <span>

namespace veltrin {

// The one source of randomness: the operating system's generator through OpenSSL.
// Aborts the process when no randomness can be had, since nothing secure can go on without it.
void random_fill(std::span<std::uint8_t> out);

}  // namespace veltrin
