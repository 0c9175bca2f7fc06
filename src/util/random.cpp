/*
 * Fills a buffer with random bytes in runs of at most INT_MAX, because RAND_bytes takes its length
 * as an int.
 */
#include "util/random.h"

#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace veltrin {

void random_fill(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t n = out.size() > INT_MAX ? INT_MAX : out.size();
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      std::fputs("fatal: the system random generator failed\n", stderr);
      std::abort();
    }
    out = out.subspan(n);
  }
}

}  // namespace veltrin
