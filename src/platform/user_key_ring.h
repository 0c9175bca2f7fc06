#pragma once

#include <expected>
#include <optional>
#include <string>

#include "util/secret_bytes.h"

namespace veltrin::platform {

// The user's protection key in the desktop's Secret Service keyring. An error means there is no
// keyring to ask (no session bus, no service); nullopt that the keyring holds no key yet.
std::expected<std::optional<SecretBytes>, std::string> keyring_user_key();
// Makes a new key, keeps it in the keyring and gives the key the keyring then holds.
std::expected<SecretBytes, std::string> keyring_create_user_key();

}  // namespace veltrin::platform
