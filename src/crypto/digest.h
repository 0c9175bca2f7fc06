#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace veltrin {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
// Lower-case hex, 64 characters.
std::string sha256_hex(std::span<const std::uint8_t> data);
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// An incremental hash, for data that does not fit in memory at once: SHA-256 for 32 bytes, MD5
// for 16.
template <std::size_t Size>
class IncrementalDigest {
 public:
  IncrementalDigest();
  IncrementalDigest(const IncrementalDigest&) = delete;
  IncrementalDigest& operator=(const IncrementalDigest&) = delete;
  ~IncrementalDigest();
  void update(std::span<const std::uint8_t> data);
  std::array<std::uint8_t, Size> finish();

 private:
  void* ctx_;
};

class Sha256 : public IncrementalDigest<32> {
 public:
  Sha256() = default;
};

using Md5Digest = std::array<std::uint8_t, 16>;

// The storage's part checksums and entity tags.
class Md5 : public IncrementalDigest<16> {
 public:
  Md5() = default;
};

Md5Digest md5(std::span<const std::uint8_t> data);

}  // namespace veltrin
