#pragma once

#include <expected>
#include <optional>
#include <string>

#include "util/secret_bytes.h"

namespace veltrin::platform {

// Why the keyring gave no key: there is none to ask (no session bus, no service), or it holds
// one but stays locked.
struct KeyringError {
  bool locked = false;
  std::string detail;
};

// The user's protection key in the desktop's Secret Service keyring; nullopt when the keyring
// holds no key yet. A locked keyring is asked to unlock first.
std::expected<std::optional<SecretBytes>, KeyringError> keyring_user_key();
// Makes a new key, keeps it in the keyring and gives the key the keyring then holds.
std::expected<SecretBytes, std::string> keyring_create_user_key();

}  // namespace veltrin::platform
