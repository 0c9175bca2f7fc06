#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/protection_key_place.h"
#include "util/secret_bytes.h"

namespace veltrin::platform {

// Why protecting or unprotecting failed. `key_unavailable`: the user's protection key could not
// be reached where it lives (nothing was changed and a later try may succeed), so whatever it
// protects is not to be taken for damaged; `text` then says so in the user's words.
struct ProtectionError {
  bool key_unavailable = false;
  std::string text;

  bool operator==(const ProtectionError&) const = default;
};

// Per-user protection of local secrets (the master key, the device identity, stored passwords):
// AES-256-GCM under a random key that belongs to the user. The key lives in the desktop's
// Secret Service keyring when one runs, else in a 0600 file of the user's data folder; where it
// was put is recorded beside that file, and a key that does not answer there is never replaced.
// A protected blob carries its own magic and is never 32 bytes long, so it is never taken for the
// bare key of an older store entry.
class DataProtection {
 public:
  // The user's key from the keyring or `key_file`; created on first use. Without `use_keyring`
  // a key recorded to live in the keyring is unavailable.
  static std::unique_ptr<DataProtection> for_user(std::filesystem::path key_file, bool use_keyring);
  // The process's own: the key file named by VELTRIN_PROTECTION_KEY_FILE when set (tests use it
  // to act as another user; no keyring then), else the keyring or
  // <data home>/com.veltrin.app/user-protection.key.
  static DataProtection& instance();

  std::expected<std::vector<std::uint8_t>, ProtectionError> protect(
      std::span<const std::uint8_t> plain);
  std::expected<SecretBytes, ProtectionError> unprotect(std::span<const std::uint8_t> blob);
  // True once the key has been fetched: from then on no call waits for the keyring. Never blocks.
  bool key_at_hand() const { return key_at_hand_; }

 private:
  DataProtection(std::filesystem::path key_file, bool use_keyring)
      : key_file_(std::move(key_file)), use_keyring_(use_keyring) {}
  // `may_create`: a first key may be made (to protect); unprotecting never makes one.
  std::expected<void, ProtectionError> ensure_key(bool may_create);
  std::expected<SecretBytes, ProtectionError> first_key(bool may_create);
  std::expected<SecretBytes, ProtectionError> settle_key(ProtectionKeyPlace place);
  std::expected<SecretBytes, ProtectionError> key_at(ProtectionKeyPlace place);
  std::expected<SecretBytes, ProtectionError> keyring_key();
  std::expected<SecretBytes, ProtectionError> file_key();

  std::filesystem::path key_file_;
  bool use_keyring_;
  std::mutex mutex_;
  std::optional<SecretBytes> key_;
  std::atomic<bool> key_at_hand_{false};
  // The key in use is the key file's, taken while the keyring, which no record rules out, did
  // not answer.
  bool key_may_be_elsewhere_ = false;
};

// The process's protection, with the failure texts the key commands report.
std::expected<std::vector<std::uint8_t>, ProtectionError> dpapi_protect(
    std::span<const std::uint8_t> plain);
std::expected<SecretBytes, ProtectionError> dpapi_unprotect(std::span<const std::uint8_t> blob);

}  // namespace veltrin::platform
