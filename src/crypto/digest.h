#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace veltrin {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
// Lower-case hex, 64 characters.
std::string sha256_hex(std::span<const std::uint8_t> data);
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// Incremental SHA-256 for data that does not fit in memory at once.
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();
  void update(std::span<const std::uint8_t> data);
  Sha256Digest finish();

 private:
  void* ctx_;
};

}  // namespace veltrin
