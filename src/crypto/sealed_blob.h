#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/stream_format.h"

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

// Why a blob read from a source failed: the blob itself, reading the source or the sink.
struct BlobStreamError {
  enum class Step { open, read, write };
  Step step;
  OpenError open = OpenError::decryption_failed;  // for Step::open
  std::string text;                               // for the other steps
};

// The blob read from `source` in pieces and its plaintext handed to `sink` as it is deciphered,
// so that a large blob is never held whole. The sink's output counts only when this succeeds.
std::expected<void, BlobStreamError> open_blob_stream(std::span<const std::uint8_t> key,
                                                      ByteSource& source, RecordSink& sink);

}  // namespace veltrin
