// The encrypted stream reader on objects as the storage could hand them back: every decoder the
// restore paths use, under one fixed key. The seeds are streams sealed under that key (or, for
// the fallback, under its per-file key of kObjectKey), so the fuzzer starts from records that
// decrypt; tests/tools/stream_codec.py makes more.
#include "crypto/stream_format.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace {

constexpr std::array<std::uint8_t, 32> kKey = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                               11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                               22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
constexpr const char* kObjectKey = "users/42/backups/fuzz/object.enc";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltrin;
  const std::span<const std::uint8_t> object(data, size);
  (void)decode_file_stream(kKey, object);
  (void)decode_file_stream_with_fallback(kKey, kObjectKey, object);
  (void)decode_database_stream(kKey, object);
  return 0;
}
