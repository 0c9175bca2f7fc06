#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/secret_bytes.h"

namespace veltrin::platform {

// Per-user protection of local secrets (the master key, the device identity, stored passwords):
// AES-256-GCM under a random key that belongs to the user. The key lives in the desktop's
// Secret Service keyring when one runs, else in a 0600 file of the user's data folder. A
// protected blob carries its own magic and is never 32 bytes long, so it is never taken for the
// bare key of an older store entry.
class DataProtection {
 public:
  // The user's key from the keyring or `key_file`; created on first use.
  static std::unique_ptr<DataProtection> for_user(std::filesystem::path key_file, bool use_keyring);
  // The process's own: the key file named by VELTRIN_PROTECTION_KEY_FILE when set (tests use it
  // to act as another user; no keyring then), else the keyring or
  // <data home>/com.veltrin.app/user-protection.key.
  static DataProtection& instance();

  std::expected<std::vector<std::uint8_t>, std::string> protect(
      std::span<const std::uint8_t> plain);
  std::expected<SecretBytes, std::string> unprotect(std::span<const std::uint8_t> blob);

 private:
  DataProtection(std::filesystem::path key_file, bool use_keyring)
      : key_file_(std::move(key_file)), use_keyring_(use_keyring) {}
  std::expected<void, std::string> ensure_key();

  std::filesystem::path key_file_;
  bool use_keyring_;
  std::mutex mutex_;
  std::optional<SecretBytes> key_;
};

// The process's protection, with the failure texts the key commands report.
std::expected<std::vector<std::uint8_t>, std::string> dpapi_protect(
    std::span<const std::uint8_t> plain);
std::expected<SecretBytes, std::string> dpapi_unprotect(std::span<const std::uint8_t> blob);

}  // namespace veltrin::platform
