#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/secret_bytes.h"

namespace veltrin {

// Lower-case hex.
std::string hex_encode(std::span<const std::uint8_t> bytes);
// Accepts upper and lower case; refuses odd lengths and any other character.
std::expected<std::vector<std::uint8_t>, std::string> hex_decode(std::string_view text);

// Standard alphabet with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Strict: standard alphabet, canonical padding, no white space, unused bits zero.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);
// The same, for key material: the result never sits in an unwiped buffer.
std::expected<SecretBytes, std::string> base64_decode_secret(std::string_view text);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace veltrin
