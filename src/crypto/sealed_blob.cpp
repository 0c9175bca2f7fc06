/*
 * Seals bytes with AES-GCM into one blob laid out as nonce, ciphertext, tag, and opens such blobs
 * again. seal_blob and open_blob work in memory, while open_blob_stream opens the same layout
 * piece by piece from a source into a sink. The nonce travels in the blob, so opening needs only
 * the key besides.
 */
#include "crypto/sealed_blob.h"

#include <array>

#include "util/aes_gcm.h"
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
  // A GCM tag mismatch does not tell a wrong key from altered data, so one text covers both.
  return "decryption failed (wrong key or corrupted data)";
}

std::expected<std::vector<std::uint8_t>, SealError> seal_blob(std::span<const std::uint8_t> key,
                                                              std::span<const std::uint8_t> plain) {
  auto cipher = AesGcm::create(key);
  if (!cipher) return std::unexpected(SealError::invalid_key);
  std::array<std::uint8_t, kGcmNonceSize> nonce;
  // GCM must not see the same nonce twice under one key, so each blob draws a new one and carries
  // it in front.
  random_fill(nonce);
  std::vector<std::uint8_t> blob(nonce.begin(), nonce.end());
  blob.reserve(plain.size() + kSealedBlobOverhead);
  if (!cipher->seal(nonce, {}, plain, blob)) return std::unexpected(SealError::encryption_failed);
  return blob;
}

std::expected<std::vector<std::uint8_t>, OpenError> open_blob(std::span<const std::uint8_t> key,
                                                              std::span<const std::uint8_t> blob) {
  // Guards the subtraction and the fixed-size first() below. A length equal to the overhead is
  // valid: it stands for an empty plaintext.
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

std::expected<void, BlobStreamError> open_blob_stream(std::span<const std::uint8_t> key,
                                                      ByteSource& source, RecordSink& sink) {
  constexpr std::size_t kPiece = 1 << 20;
  using Step = BlobStreamError::Step;
  const auto refuse = [](OpenError error) {
    return std::unexpected(BlobStreamError{Step::open, error, {}});
  };
  const auto io = [](Step step, std::string text) {
    return std::unexpected(BlobStreamError{step, OpenError::decryption_failed, std::move(text)});
  };
  const std::uint64_t size = source.size();
  if (size < kSealedBlobOverhead) return refuse(OpenError::too_short);
  auto cipher = AesGcm::create(key);
  if (!cipher) return refuse(OpenError::invalid_key);
  std::array<std::uint8_t, kGcmNonceSize> nonce{};
  std::array<std::uint8_t, kGcmTagSize> tag{};
  if (auto r = source.read(0, nonce); !r) return io(Step::read, r.error());
  if (auto r = source.read(size - kGcmTagSize, tag); !r) return io(Step::read, r.error());
  auto opening = cipher->begin_open(nonce);
  if (!opening) return refuse(OpenError::decryption_failed);
  if (auto r = sink.begin(); !r) return io(Step::write, r.error());
  std::vector<std::uint8_t> sealed;
  std::vector<std::uint8_t> plain;
  // A body of 2.5 MiB is read as pieces of 1, 1 and 0.5 MiB, so the whole blob is not held in
  // memory. An empty body runs no pass and goes straight to the tag check.
  for (std::uint64_t at = kGcmNonceSize; at < size - kGcmTagSize;) {
    sealed.resize(
        static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - kGcmTagSize - at)));
    if (auto r = source.read(at, sealed); !r) return io(Step::read, r.error());
    if (!opening->update(sealed, plain)) return refuse(OpenError::decryption_failed);
    if (auto r = sink.write(plain); !r) return io(Step::write, r.error());
    at += sealed.size();
  }
  // The pieces have already reached the sink, but only the tag proves them genuine. The sink must
  // treat its data as provisional until its finish, which is not called when the tag is wrong.
  if (!opening->finish(tag)) return refuse(OpenError::decryption_failed);
  if (auto r = sink.finish(); !r) return io(Step::write, r.error());
  return {};
}

}  // namespace veltrin
