/*
 * Creates the master key and the recovery key, and seals the first under the second so that it can
 * be restored later. wrap_master_key and unwrap_master_key are inverse steps over seal_blob and
 * open_blob, and parse_recovery_key turns the text from generate_recovery_key back into the bytes
 * they take.
 */
#include "crypto/recovery_key.h"

#include "crypto/sealed_blob.h"
#include "util/encoding.h"
#include "util/random.h"
#include "util/text.h"

namespace veltrin {

std::string_view error_text(KeyWrapError error) {
  switch (error) {
    case KeyWrapError::encrypt_failed:
      return "failed to encrypt master key";
    case KeyWrapError::decrypt_failed:
      return "failed to decrypt master key (wrong recovery key?)";
    case KeyWrapError::invalid_recovery_key_length:
      return "invalid recovery key length";
    case KeyWrapError::invalid_base64:
      break;
  }
  // Reached by invalid_base64; keeping this return outside the switch gives every value a text.
  return "invalid base64 encoding";
}

SecretBytes generate_master_key() {
  SecretBytes key(kMasterKeySize);
  random_fill(key.span());
  return key;
}

RecoveryKey generate_recovery_key() {
  RecoveryKey key;
  key.bytes = SecretBytes(kMasterKeySize);
  random_fill(key.bytes.span());
  key.text = base64_encode(key.bytes.span());
  return key;
}

std::expected<SecretBytes, KeyWrapError> parse_recovery_key(std::string_view text) {
  auto decoded = base64_decode_secret(trim_unicode_whitespace(text));
  if (!decoded) return std::unexpected(KeyWrapError::invalid_base64);
  if (decoded->size() != kMasterKeySize) {
    return std::unexpected(KeyWrapError::invalid_recovery_key_length);
  }
  return std::move(*decoded);
}

std::expected<std::vector<std::uint8_t>, KeyWrapError> wrap_master_key(
    std::span<const std::uint8_t> recovery_key, std::span<const std::uint8_t> master_key) {
  auto sealed = seal_blob(recovery_key, master_key);
  if (!sealed) return std::unexpected(KeyWrapError::encrypt_failed);
  return std::move(*sealed);
}

std::expected<SecretBytes, KeyWrapError> unwrap_master_key(
    std::span<const std::uint8_t> recovery_key, std::span<const std::uint8_t> wrapped) {
  auto opened = open_blob(recovery_key, wrapped);
  // A blob that is too short also ends here, not only a wrong key.
  if (!opened) return std::unexpected(KeyWrapError::decrypt_failed);
  SecretBytes key(*opened);
  // Done before the length test, so both returns leave the plain bytes wiped from this vector; the
  // whole capacity is covered, not just size().
  secure_wipe(opened->data(), opened->capacity());
  if (key.size() != kMasterKeySize)
    return std::unexpected(KeyWrapError::invalid_recovery_key_length);
  return key;
}

}  // namespace veltrin
