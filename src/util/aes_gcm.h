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

// One decryption fed in pieces, for ciphertexts too large to hold. Its plaintext is
// unauthenticated until `finish` succeeds: whoever keeps it must be able to throw it away.
class AesGcmOpening {
 public:
  AesGcmOpening(AesGcmOpening&&) noexcept;
  AesGcmOpening& operator=(AesGcmOpening&&) noexcept;
  ~AesGcmOpening();

  // Replaces `out` with the plaintext of this piece of ciphertext.
  std::expected<void, AesGcmError> update(std::span<const std::uint8_t> ciphertext,
                                          std::vector<std::uint8_t>& out);
  // decryption_failed unless the tag checks.
  std::expected<void, AesGcmError> finish(std::span<const std::uint8_t, 16> tag);

 private:
  friend class AesGcm;
  struct State;
  explicit AesGcmOpening(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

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
  // Writes ciphertext and tag into `out`, which must be exactly plaintext size + 16 bytes.
  std::expected<void, AesGcmError> seal_into(std::span<const std::uint8_t, kGcmNonceSize> nonce,
                                             std::span<const std::uint8_t> aad,
                                             std::span<const std::uint8_t> plaintext,
                                             std::span<std::uint8_t> out) const;
  // Appends the plaintext to `out` only when the tag checks; on failure `out` is as it was.
  std::expected<void, AesGcmError> open(std::span<const std::uint8_t, kGcmNonceSize> nonce,
                                        std::span<const std::uint8_t> aad,
                                        std::span<const std::uint8_t> sealed,
                                        std::vector<std::uint8_t>& out) const;
  std::expected<AesGcmOpening, AesGcmError> begin_open(
      std::span<const std::uint8_t, kGcmNonceSize> nonce,
      std::span<const std::uint8_t> aad = {}) const;

 private:
  struct Key;
  explicit AesGcm(std::unique_ptr<Key> key);
  std::unique_ptr<Key> key_;
};

}  // namespace veltrin
