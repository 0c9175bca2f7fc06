#include "db/db_stream.h"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "util/aes_gcm.h"

namespace veltrin {
namespace {

constexpr std::uint64_t kRecordOverhead = kStreamLengthFieldSize + kGcmTagSize;

// Room a frame's payload may take in its record.
std::uint64_t payload_bound(std::uint64_t length, bool native_compression) {
  return native_compression ? length : ZSTD_compressBound(length);
}

std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

std::optional<std::uint64_t> multiply(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
  return product;
}

// The storage refuses to complete an object whose parts other than the last are below 100 KiB,
// and a frame of mostly empty pages compresses below that. Such a payload is followed by a zstd
// skippable frame (ignored by every zstd decoder) up to that size, never beyond the frame's
// compression bound, which the reservation counts.
constexpr std::size_t kMinPartPayload = 100 * 1024;
constexpr std::size_t kSkippableHeaderSize = 8;
constexpr std::uint32_t kSkippableMagic = 0x184D2A50;
constexpr int kZstdLevel = 3;

// Gives the payload's size with the filler; `room` holds the frame's compression bound.
std::size_t pad_to_part_minimum(std::span<std::uint8_t> room, std::size_t size,
                                std::uint64_t frame_length) {
  const std::size_t target = static_cast<std::size_t>(
      std::min<std::uint64_t>(kMinPartPayload, ZSTD_compressBound(frame_length)));
  if (size + kSkippableHeaderSize > target) return size;
  const std::size_t filler = target - size - kSkippableHeaderSize;
  for (const std::uint32_t word : {kSkippableMagic, static_cast<std::uint32_t>(filler)}) {
    for (int shift = 0; shift < 32; shift += 8)
      room[size++] = static_cast<std::uint8_t>(word >> shift);
  }
  std::fill_n(room.begin() + static_cast<std::ptrdiff_t>(size), filler, 0);
  return target;
}

std::unexpected<DbPartError> encryption_failure(const StreamError& error) {
  return std::unexpected(DbPartError{DbPartError::Kind::encryption, error_text(error)});
}

}  // namespace

std::expected<DbFrames, std::string> DbFrames::create(std::uint64_t bak_size,
                                                      std::uint64_t chunk_size) {
  auto count = stream_record_count(bak_size, chunk_size);
  if (!count) return std::unexpected(std::move(count.error()));
  // The bound is 0 for sizes zstd refuses outright.
  const std::uint64_t bound = ZSTD_compressBound(chunk_size);
  if (bound == 0 || bound > std::numeric_limits<std::uint32_t>::max() - kGcmTagSize) {
    return std::unexpected(
        fmt::format("chunk size {} is too large for a database backup record", chunk_size));
  }
  return DbFrames(bak_size, chunk_size, *count);
}

std::uint64_t DbFrames::length(std::uint32_t index) const {
  const std::uint64_t start = offset(index);
  return start >= bak_size_ ? 0 : std::min(chunk_size_, bak_size_ - start);
}

std::expected<std::uint64_t, std::string> db_backup_reservation(std::uint64_t bak_size,
                                                                std::uint64_t chunk_size,
                                                                bool native_compression) {
  const auto frames = DbFrames::create(bak_size, chunk_size);
  if (!frames) return std::unexpected(frames.error());
  // All frames but the last are whole chunks: no walk over up to 2^32 frames.
  const std::uint32_t last = frames->count() - 1;
  const std::uint64_t whole = payload_bound(chunk_size, native_compression) + kRecordOverhead;
  const std::uint64_t tail =
      payload_bound(frames->length(last), native_compression) + kRecordOverhead;
  std::optional<std::uint64_t> total = multiply(whole, last);
  if (total) total = add(*total, tail);
  if (total) total = add(*total, kStreamHeaderSize);
  if (!total) {
    return std::unexpected(fmt::format(
        "a database backup of {} bytes needs more room than can be reserved", bak_size));
  }
  return *total;
}

std::string DbPartError::text() const {
  switch (kind) {
    case Kind::frame_index:
      return detail;
    case Kind::frame_size:
      return std::string(kDbFrameSizeChanged);
    case Kind::compression:
      return fmt::format("压缩失败: {}", detail);
    case Kind::encryption:
      break;
  }
  return fmt::format("加密失败: {}", detail);
}

struct DbPartSealer::Compressor {
  Compressor() : context(ZSTD_createCCtx()) {}
  ~Compressor() { ZSTD_freeCCtx(context); }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
  ZSTD_CCtx* context;
};

DbPartSealer::DbPartSealer(const DbObjectParams& object, StreamEncryptor encryptor)
    : object_(&object), encryptor_(std::move(encryptor)) {
  if (!object.native_compression) compressor_ = std::make_unique<Compressor>();
}

DbPartSealer::DbPartSealer(DbPartSealer&&) noexcept = default;
DbPartSealer::~DbPartSealer() = default;

std::expected<DbPartSealer, DbPartError> DbPartSealer::create(const DbObjectParams& object) {
  // The derivation takes a key of any length; only a master key of the cipher's size is one.
  if (object.master_key.size() != kAesKeySize)
    return encryption_failure(StreamError::invalid_key());
  // Backups under one master key differ only by a 4-byte nonce prefix: the per-object key keeps
  // two of them from ever sharing a nonce under one key.
  const SecretBytes key = derive_file_key(object.master_key, object.object_key);
  auto encryptor =
      StreamEncryptor::create(key.span(), object.nonce_prefix, object.frames.chunk_size());
  if (!encryptor) return encryption_failure(encryptor.error());
  return DbPartSealer(object, std::move(*encryptor));
}

std::span<std::uint8_t> DbPartSealer::frame_space(std::uint32_t index, ByteBuffer& body) {
  const std::size_t chunk = static_cast<std::size_t>(object_->frames.chunk_size());
  if (object_->native_compression) return encryptor_.part_plaintext(index, chunk, body);
  return frame_.resize(chunk);
}

std::expected<void, DbPartError> DbPartSealer::seal(std::uint32_t index, std::size_t read,
                                                    ByteBuffer& body) {
  const DbFrames& frames = object_->frames;
  if (index >= frames.count()) {
    return std::unexpected(
        DbPartError{DbPartError::Kind::frame_index,
                    fmt::format("frame {} of a backup of {} frames", index, frames.count())});
  }
  const std::uint64_t length = frames.length(index);
  if (read != length) {
    return std::unexpected(
        DbPartError{DbPartError::Kind::frame_size,
                    fmt::format("frame {} holds {} bytes, not {}", index, read, length)});
  }
  std::size_t payload = read;
  if (compressor_) {
    if (compressor_->context == nullptr) {
      return std::unexpected(
          DbPartError{DbPartError::Kind::compression, "out of memory for zstd compression"});
    }
    const auto room = encryptor_.part_plaintext(index, ZSTD_compressBound(read), body);
    payload = ZSTD_compressCCtx(compressor_->context, room.data(), room.size(),
                                frame_.span().data(), read, kZstdLevel);
    if (ZSTD_isError(payload)) {
      return std::unexpected(
          DbPartError{DbPartError::Kind::compression,
                      fmt::format("zstd compression failed: {}", ZSTD_getErrorName(payload))});
    }
    if (!frames.is_last(index)) payload = pad_to_part_minimum(room, payload, read);
  }
  // Shrinking keeps the bytes in place.
  encryptor_.part_plaintext(index, payload, body);
  if (auto sealed = encryptor_.seal_part(index, frames.is_last(index), body); !sealed)
    return encryption_failure(sealed.error());
  return {};
}

std::expected<std::vector<std::uint8_t>, DbPartError> db_part_body(
    const DbObjectParams& object, std::uint32_t index, std::span<const std::uint8_t> frame_bytes) {
  auto sealer = DbPartSealer::create(object);
  if (!sealer) return std::unexpected(std::move(sealer.error()));
  ByteBuffer body;
  const auto space = sealer->frame_space(index, body);
  // More than a chunk is never a frame's length, so seal() refuses what does not fit.
  std::copy_n(frame_bytes.begin(), std::min(space.size(), frame_bytes.size()), space.begin());
  if (auto sealed = sealer->seal(index, frame_bytes.size(), body); !sealed)
    return std::unexpected(std::move(sealed.error()));
  const auto sealed = body.span();
  return std::vector<std::uint8_t>(sealed.begin(), sealed.end());
}

}  // namespace veltrin
