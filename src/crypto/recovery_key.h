#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/secret_bytes.h"

namespace veltrin {

inline constexpr std::size_t kMasterKeySize = 32;

enum class KeyWrapError {
  encrypt_failed,
  decrypt_failed,
  invalid_recovery_key_length,
  invalid_base64
};
std::string_view error_text(KeyWrapError error);

// The recovery key's 32 bytes and their text: standard base64, 44 characters.
struct RecoveryKey {
  SecretBytes bytes;
  std::string text;
  RecoveryKey() = default;
  RecoveryKey(RecoveryKey&&) = default;
  ~RecoveryKey() { secure_wipe(text.data(), text.size()); }
};

SecretBytes generate_master_key();
RecoveryKey generate_recovery_key();
// Surrounding Unicode white space is ignored; inside, only canonical standard base64 of 32 bytes.
std::expected<SecretBytes, KeyWrapError> parse_recovery_key(std::string_view text);
// The master key sealed under the recovery key: 60 bytes.
std::expected<std::vector<std::uint8_t>, KeyWrapError> wrap_master_key(
    std::span<const std::uint8_t> recovery_key, std::span<const std::uint8_t> master_key);
std::expected<SecretBytes, KeyWrapError> unwrap_master_key(
    std::span<const std::uint8_t> recovery_key, std::span<const std::uint8_t> wrapped);

}  // namespace veltrin
