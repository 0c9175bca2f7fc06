#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

namespace veltrin {

inline constexpr std::size_t kAesKeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

enum class AesGcmError { invalid_key, encryption_failed, decryption_failed };

// AES-256-GCM with a 12-byte nonce and a 16-byte tag appended to the ciphertext. Prepared once
// from its key; const and safe to share between threads (each call uses its own cipher context).
class AesGcm {
 public:
  // invalid_key unless the key is exactly 32 bytes.
  static std::expected<AesGcm, AesGcmError> create(std::span<const std::uint8_t> key);

  AesGcm(AesGcm&&) noexcept;
  AesGcm& operator=(AesGcm&&) noexcept;
  ~AesGcm();

  // Appends ciphertext and tag (plaintext size + 16 bytes) to `out`.
  std::expected<void, AesGcmError> seal(std::span<const std::uint8_t, kGcmNonceSize> nonce,
                                        std::span<const std::uint8_t> aad,
                                        std::span<const std::uint8_t> plaintext,
                                        std::vector<std::uint8_t>& out) const;
  // Appends the plaintext to `out` only when the tag checks; on failure `out` is as it was.
  std::expected<void, AesGcmError> open(std::span<const std::uint8_t, kGcmNonceSize> nonce,
                                        std::span<const std::uint8_t> aad,
                                        std::span<const std::uint8_t> sealed,
                                        std::vector<std::uint8_t>& out) const;

 private:
  struct Key;
  explicit AesGcm(std::unique_ptr<Key> key);
  std::unique_ptr<Key> key_;
};

}  // namespace veltrin
