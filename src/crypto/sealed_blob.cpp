#include "crypto/sealed_blob.h"

#include <array>

#include "crypto/aes_gcm.h"
#include "util/random.h"

namespace veltrin {

std::string_view error_text(SealError error) {
  switch (error) {
    case SealError::invalid_key:
      return "invalid encryption key";
    case SealError::encryption_failed:
      break;
  }
  return "encryption failed";
}

std::string_view error_text(OpenError error) {
  switch (error) {
    case OpenError::invalid_key:
      return "invalid decryption key";
    case OpenError::too_short:
      return "encrypted data too short";
    case OpenError::decryption_failed:
      break;
  }
  return "decryption failed (wrong key or corrupted data)";
}

std::expected<std::vector<std::uint8_t>, SealError> seal_blob(std::span<const std::uint8_t> key,
                                                              std::span<const std::uint8_t> plain) {
  auto cipher = AesGcm::create(key);
  if (!cipher) return std::unexpected(SealError::invalid_key);
  std::array<std::uint8_t, kGcmNonceSize> nonce;
  random_fill(nonce);
  std::vector<std::uint8_t> blob(nonce.begin(), nonce.end());
  blob.reserve(plain.size() + kSealedBlobOverhead);
  if (!cipher->seal(nonce, {}, plain, blob)) return std::unexpected(SealError::encryption_failed);
  return blob;
}

std::expected<std::vector<std::uint8_t>, OpenError> open_blob(std::span<const std::uint8_t> key,
                                                              std::span<const std::uint8_t> blob) {
  if (blob.size() < kSealedBlobOverhead) return std::unexpected(OpenError::too_short);
  auto cipher = AesGcm::create(key);
  if (!cipher) return std::unexpected(OpenError::invalid_key);
  std::vector<std::uint8_t> plain;
  plain.reserve(blob.size() - kSealedBlobOverhead);
  if (!cipher->open(blob.first<kGcmNonceSize>(), {}, blob.subspan(kGcmNonceSize), plain)) {
    return std::unexpected(OpenError::decryption_failed);
  }
  return plain;
}

}  // namespace veltrin
