#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace veltrin {

// A random 12-byte nonce, then the AES-256-GCM ciphertext and its tag: always 28 bytes longer
// than the plaintext.
inline constexpr std::size_t kSealedBlobOverhead = 28;

enum class SealError { invalid_key, encryption_failed };
enum class OpenError { invalid_key, too_short, decryption_failed };

std::string_view error_text(SealError error);
std::string_view error_text(OpenError error);

std::expected<std::vector<std::uint8_t>, SealError> seal_blob(std::span<const std::uint8_t> key,
                                                              std::span<const std::uint8_t> plain);
// Callers that open key material wipe the result.
std::expected<std::vector<std::uint8_t>, OpenError> open_blob(std::span<const std::uint8_t> key,
                                                              std::span<const std::uint8_t> blob);

}  // namespace veltrin
