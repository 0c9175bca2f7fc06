/*
 * Builds encrypted streams for the tests out of predictable inputs. Source bytes are cut into
 * chunk-sized records, each is sealed in order by one encryptor, and the results are joined behind
 * its header. A fixed nonce prefix makes equal inputs give equal objects.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "crypto/stream_format.h"

namespace veltrin::testing {

using Bytes = std::vector<std::uint8_t>;

inline constexpr StreamNoncePrefix kFixturePrefix = {0xa1, 0xb2, 0xc3, 0xd4};

// Since 7 is odd, the bytes repeat only after 256 positions, so neighbouring 64-byte chunks differ
// and a swapped or misplaced record shows.
inline Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

inline void append_u32_le(Bytes& out, std::uint64_t value) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Header, then each plaintext as a record (with or without length fields), the last flagged.
inline Bytes assemble(std::span<const std::uint8_t> key, std::uint64_t chunk,
                      const std::vector<Bytes>& plaintexts, bool length_fields = true) {
  auto encryptor = StreamEncryptor::create(key, kFixturePrefix, chunk);
  EXPECT_TRUE(encryptor.has_value());
  const StreamHeader header = encryptor->header();
  Bytes out(header.begin(), header.end());
  for (std::size_t i = 0; i < plaintexts.size(); ++i) {
    // An empty plaintext list skips the loop and leaves the bare 13-byte header.
    auto sealed = encryptor->encrypt_record(i, plaintexts[i], i + 1 == plaintexts.size());
    EXPECT_TRUE(sealed.has_value());
    if (length_fields) append_u32_le(out, sealed->size());
    out.insert(out.end(), sealed->begin(), sealed->end());
  }
  return out;
}

inline std::vector<Bytes> split(const Bytes& source, std::uint64_t chunk) {
  // An empty source still counts as one record, so the result is one empty chunk.
  const std::uint32_t count = stream_record_count(source.size(), chunk).value();
  std::vector<Bytes> records;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t begin = i * chunk;
    const std::uint64_t end = std::min<std::uint64_t>(begin + chunk, source.size());
    records.emplace_back(source.begin() + begin, source.begin() + end);
  }
  return records;
}

}  // namespace veltrin::testing
