/*
 * Builds and reads encrypted stream objects: a fixed header followed by AES-GCM records. For
 * writing, StreamEncryptor yields the header and the records, and a part is either assembled by
 * copying in stream_part_body or sealed in place by part_plaintext followed by seal_part. For
 * reading, decode_stream parses the header, then takes the length of one record after another,
 * deciphers it and passes the plaintext to a RecordSink. Both directions share record_nonce and
 * record_aad, so a change to either makes existing streams unreadable. The readers that allow for
 * two keys or two layouts run decode_stream up to twice through with_retry, which resets the sink
 * in between.
 */
#include "crypto/stream_format.h"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <new>

#include "crypto/digest.h"

namespace veltrin {
namespace {

constexpr std::uint64_t kMiB = 1ull << 20;
// Input to derive_file_key: another label gives other keys, and streams sealed under the present
// ones would no longer open.
constexpr std::string_view kFileKeyLabel = "veltrin/stream-file-key/v1";
// Affects only the size and speed of compression; decoding does not need to know the level.
constexpr int kZstdLevel = 3;
// How much of a file record is deciphered at a time.
constexpr std::uint64_t kRecordPiece = kMiB / 8;

using Nonce = std::array<std::uint8_t, kGcmNonceSize>;
using Aad = std::array<std::uint8_t, 9>;

// Writes from the last byte backwards, taking the low byte each time: 258 becomes six zero bytes,
// then 1 and 2. `out` must have room for 8 bytes.
void put_u64_be(std::uint64_t value, std::uint8_t* out) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

// Each byte is widened before it is shifted, since a plain byte would become a signed int and a
// shift by 24 could reach its sign bit. The bytes 0, 0, 0, 1 give 16777216, a chunk of 16 MiB.
std::uint32_t get_u32_le(std::span<const std::uint8_t, 4> in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

// The 4-byte prefix followed by the 8-byte index. GCM must not see a nonce twice under one key
// with different data, so streams that share a key need different prefixes, and an index must keep
// its plaintext.
Nonce record_nonce(const StreamNoncePrefix& prefix, std::uint64_t index) {
  Nonce nonce{};
  std::copy(prefix.begin(), prefix.end(), nonce.begin());
  put_u64_be(index, nonce.data() + prefix.size());
  return nonce;
}

// Index and end flag are authenticated but not stored. A record moved to another place fails its
// tag, and so does a stream cut at a record boundary: its new final record was sealed with flag 0
// while the reader expects 1.
Aad record_aad(std::uint64_t index, bool last) {
  Aad aad{};
  put_u64_be(index, aad.data());
  aad[8] = last ? 1 : 0;
  return aad;
}

// Uses the remainder instead of adding divisor - 1, which could overflow for sizes near the 64-bit
// limit. 10 by 4 gives 3, and 0 gives 0; the divisor must not be 0.
std::uint64_t divide_up(std::uint64_t value, std::uint64_t divisor) {
  return value / divisor + (value % divisor != 0 ? 1 : 0);
}

// Record sizes come from untrusted headers; a refused allocation refuses the object.
bool resize_buffer(std::vector<std::uint8_t>& buffer, std::uint64_t size) {
  // A size beyond max_size throws length_error and a failed allocation throws bad_alloc; either
  // way the buffer keeps its old content.
  try {
    buffer.resize(size);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

// Where a part's record begins: after the stream header in the first part, and its length field.
std::size_t part_header_size(std::uint64_t index) {
  // 13 + 4 = 17 for index 0 and 4 for later ones.
  return (index == 0 ? kStreamHeaderSize : 0) + kStreamLengthFieldSize;
}

}  // namespace

// The spread over 9000 records is rounded up to whole MiB, which can only lower the record count.
// For 200 GiB the spread is 23860930 bytes, so the chunk becomes 23 MiB and the stream has 8905
// records; an empty source gets the 16 MiB minimum.
std::expected<std::uint64_t, std::string> chunk_size_for(std::uint64_t source_size) {
  const std::uint64_t spread = divide_up(source_size, kStreamMaxRecords);
  const std::uint64_t chunk = divide_up(std::max(spread, kStreamMinChunkSize), kMiB) * kMiB;
  // Chunks are whole MiB, so the largest one accepted is 4095 MiB; 4096 MiB is 2^32, one more than
  // the field can hold.
  if (chunk > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(
        fmt::format("a source of {} bytes is too large for an encrypted stream", source_size));
  }
  return chunk;
}

// An empty source still counts as one record because decode_stream refuses an object with nothing
// after its header. 40 MiB in chunks of 16 MiB makes 3 records. The check for 0 has to come before
// the division.
std::expected<std::uint32_t, std::string> stream_record_count(std::uint64_t source_size,
                                                              std::uint64_t chunk_size) {
  if (chunk_size == 0) return std::unexpected(std::string("stream chunk size is 0"));
  if (source_size == 0) return 1;
  const std::uint64_t count = divide_up(source_size, chunk_size);
  if (count > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(
        fmt::format("{} bytes in chunks of {} need too many records", source_size, chunk_size));
  }
  return static_cast<std::uint32_t>(count);
}

std::expected<std::uint64_t, std::string> encrypted_stream_size(std::uint64_t source_size,
                                                                std::uint64_t chunk_size) {
  const auto count = stream_record_count(source_size, chunk_size);
  if (!count) return std::unexpected(count.error());
  // The count fits 32 bits, so this product cannot overflow once widened to 64. Three records cost
  // 13 + 3 * 20 = 73 bytes.
  const std::uint64_t overhead =
      kStreamHeaderSize + (kStreamLengthFieldSize + kGcmTagSize) * std::uint64_t{*count};
  // Compared by subtraction, because the sum itself could wrap.
  if (source_size > std::numeric_limits<std::uint64_t>::max() - overhead) {
    return std::unexpected(fmt::format("a source of {} bytes is too large", source_size));
  }
  return source_size + overhead;
}

// HMAC-SHA256 under the master key over the label, a zero byte and the object key. The zero byte
// marks where the label ends. The same master key and object key give the same result each time,
// so the file key need not be stored, but a stream moved to another object key no longer opens
// with it.
SecretBytes derive_file_key(std::span<const std::uint8_t> master_key, std::string_view object_key) {
  std::vector<std::uint8_t> message(kFileKeyLabel.begin(), kFileKeyLabel.end());
  message.push_back(0);
  message.insert(message.end(), object_key.begin(), object_key.end());
  Sha256Digest digest = hmac_sha256(master_key, message);
  SecretBytes key(digest);
  // The digest is the key itself, so the local array is wiped, and only after the key has been
  // built from it.
  secure_wipe(digest.data(), digest.size());
  return key;
}

std::string error_text(const StreamError& error) {
  switch (error.kind()) {
    case StreamError::Kind::invalid_key:
      return "invalid encryption key";
    case StreamError::Kind::encryption_failed:
      return "encryption failed";
    case StreamError::Kind::decryption_failed:
      return "decryption failed (wrong key or corrupted data)";
    case StreamError::Kind::invalid_header:
      return "invalid stream header";
    case StreamError::Kind::unsupported_version:
      // Leaves the switch for the line after it, the only text that needs the version. A new kind
      // without a case of its own would also end up there.
      break;
  }
  return fmt::format("unsupported stream version: {}", error.version());
}

// Fixed identifiers kept apart from the sentences of error_text, so either can be reworded without
// touching the other.
std::string debug_text(const StreamError& error) {
  switch (error.kind()) {
    case StreamError::Kind::invalid_key:
      return "InvalidKey";
    case StreamError::Kind::encryption_failed:
      return "EncryptionFailed";
    case StreamError::Kind::decryption_failed:
      return "DecryptionFailed";
    case StreamError::Kind::invalid_header:
      return "InvalidHeader";
    case StreamError::Kind::unsupported_version:
      break;
  }
  return fmt::format("UnsupportedVersion({})", error.version());
}

// The constructor is private, so an encryptor exists only with a key that AesGcm accepted; any
// refusal there is reported as invalid_key.
std::expected<StreamEncryptor, StreamError> StreamEncryptor::create(
    std::span<const std::uint8_t> key, const StreamNoncePrefix& nonce_prefix,
    std::uint64_t chunk_size) {
  auto cipher = AesGcm::create(key);
  if (!cipher) return std::unexpected(StreamError::invalid_key());
  return StreamEncryptor(std::move(*cipher), nonce_prefix, chunk_size);
}

// Bytes 0 to 3 hold the magic, 4 the version, 5 to 8 the chunk size with its low byte first, and 9
// to 12 the nonce prefix. read_header relies on the same offsets. A 16 MiB chunk is written as 0,
// 0, 0, 1.
StreamHeader StreamEncryptor::header() const {
  StreamHeader header{};
  std::copy(kStreamMagic.begin(), kStreamMagic.end(), header.begin());
  header[4] = kStreamVersion;
  for (int i = 0; i < 4; ++i)
    header[5 + i] = static_cast<std::uint8_t>(chunk_size_ >> (8 * i));
  std::copy(nonce_prefix_.begin(), nonce_prefix_.end(), header.begin() + 9);
  return header;
}

// `last` must be true for the final record and for no other: the reader works the flag out from
// the bytes that remain, and a mismatch fails the tag.
std::expected<std::vector<std::uint8_t>, StreamError> StreamEncryptor::encrypt_record(
    std::uint64_t index, std::span<const std::uint8_t> plaintext, bool last) const {
  std::vector<std::uint8_t> out;
  out.reserve(plaintext.size() + kGcmTagSize);
  if (!cipher_.seal(record_nonce(nonce_prefix_, index), record_aad(index, last), plaintext, out)) {
    return std::unexpected(StreamError::encryption_failed());
  }
  return out;
}

// For 100 bytes of plaintext, part 0 is 17 + 100 + 16 = 133 bytes with the plaintext at 17, and a
// later part is 120 bytes with the plaintext at 4. The span points into `body`, so fill it before
// `body` is resized again.
std::span<std::uint8_t> StreamEncryptor::part_plaintext(std::uint64_t index, std::size_t size,
                                                        ByteBuffer& body) const {
  const std::size_t at = part_header_size(index);
  return body.resize(at + size + kGcmTagSize).subspan(at, size);
}

// Takes the plaintext size from the size of `body`, so `body` must still be as part_plaintext left
// it, and `index` must be the same: it decides where the plaintext starts.
std::expected<void, StreamError> StreamEncryptor::seal_part(std::uint64_t index, bool last,
                                                            ByteBuffer& body) const {
  const std::size_t at = part_header_size(index);
  const auto out = body.span();
  // The first test keeps the subtraction in the second from wrapping; the second keeps the record
  // within its 32-bit length field.
  if (out.size() < at + kGcmTagSize || out.size() - at > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(StreamError::encryption_failed());
  if (index == 0) {
    const StreamHeader first = header();
    std::copy(first.begin(), first.end(), out.begin());
  }
  // Ciphertext and tag together, which is what the length field counts: 100 bytes of plaintext
  // give 116, written as 0x74, 0, 0, 0 just before the record.
  const auto record = out.subspan(at);
  const auto length = static_cast<std::uint32_t>(record.size());
  for (std::size_t i = 0; i < kStreamLengthFieldSize; ++i)
    out[at - kStreamLengthFieldSize + i] = static_cast<std::uint8_t>(length >> (8 * i));
  // AES-GCM may encrypt in place: the plaintext becomes the ciphertext where it lies.
  if (!cipher_.seal_into(record_nonce(nonce_prefix_, index), record_aad(index, last),
                         record.first(record.size() - kGcmTagSize), record)) {
    // Header and length are already written by now, so after this error `body` does not hold a
    // usable part.
    return std::unexpected(StreamError::encryption_failed());
  }
  return {};
}

// Pass the header with record 0 only, since the reader expects it once, at the start of the
// object. A 116-byte record gives 120 bytes, or 133 with the header. Unlike seal_part, this copies
// the record.
std::vector<std::uint8_t> stream_part_body(const std::optional<StreamHeader>& header,
                                           std::span<const std::uint8_t> record) {
  std::vector<std::uint8_t> body;
  body.reserve((header ? kStreamHeaderSize : 0) + kStreamLengthFieldSize + record.size());
  if (header) body.insert(body.end(), header->begin(), header->end());
  const auto length = static_cast<std::uint32_t>(record.size());
  for (int shift = 0; shift < 32; shift += 8)
    body.push_back(static_cast<std::uint8_t>(length >> shift));
  body.insert(body.end(), record.begin(), record.end());
  return body;
}

std::expected<std::vector<std::uint8_t>, std::string> zstd_compress_record(
    std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out;
  // ZSTD_compressBound is the worst case for this input size, so the single call below cannot run
  // out of room, even for data that does not shrink.
  if (!resize_buffer(out, ZSTD_compressBound(bytes.size()))) {
    return std::unexpected(std::string("out of memory for zstd compression"));
  }
  const std::size_t written =
      ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), kZstdLevel);
  if (ZSTD_isError(written)) {
    return std::unexpected(fmt::format("zstd compression failed: {}", ZSTD_getErrorName(written)));
  }
  // Cuts the worst-case buffer down to the frame, so that no unused bytes get sealed with it.
  out.resize(written);
  return out;
}

std::expected<void, std::string> MemoryByteSource::read(std::uint64_t offset,
                                                        std::span<std::uint8_t> out) {
  // The offset is checked first, so the subtraction cannot wrap. With 10 bytes held, 2 bytes at
  // offset 8 can be read and 3 cannot; an empty read at offset 10 succeeds.
  if (offset > bytes_.size() || out.size() > bytes_.size() - offset) {
    return std::unexpected(fmt::format("read of {} bytes at {} past the end of {} bytes",
                                       out.size(), offset, bytes_.size()));
  }
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
  return {};
}

// Appends, because one record may arrive in several pieces.
std::expected<void, std::string> MemorySink::write(std::span<const std::uint8_t> plaintext) {
  bytes_.insert(bytes_.end(), plaintext.begin(), plaintext.end());
  return {};
}

// Without this, a second attempt would append its plaintext to what the failed one left.
std::expected<void, std::string> MemorySink::reset() {
  bytes_.clear();
  return {};
}

namespace {

// Decides how a record is delimited and decoded. `file` and `database` have length fields, while
// `database_older` is cut by the chunk size alone. Only the two database layouts may hold zstd
// frames, and only `file` is deciphered in pieces.
enum class Layout { file, database, database_older };

// The chunk size comes from a 32-bit field, so limits computed from it in 64 bits, such as twice
// the chunk plus slack, cannot overflow.
struct ParsedHeader {
  std::uint64_t chunk_size;
  StreamNoncePrefix nonce_prefix;
};

// offset + remaining equals the size of the source at all times, so both must be moved by the same
// amount. `remaining` also tells whether a record is the last one.
struct Cursor {
  std::uint64_t offset;
  std::uint64_t remaining;
};

// The record number goes into the text only; `detail` stays without it for callers that build
// their own message.
std::unexpected<StreamReadError> refuse(StreamFault fault, std::string text,
                                        std::optional<std::uint64_t> record = std::nullopt,
                                        std::string detail = {}) {
  if (record) text = fmt::format("record {}: {}", *record, text);
  // Positional initialization: the values must follow the field order of StreamReadError.
  return std::unexpected(
      StreamReadError{std::move(text), std::nullopt, record, fault, std::move(detail), 0});
}

// Takes its text from error_text and also sets `kind`, so callers can tell format errors apart
// without comparing strings.
std::unexpected<StreamReadError> refuse(StreamFault fault, StreamError kind,
                                        std::optional<std::uint64_t> record = std::nullopt) {
  auto error = refuse(fault, error_text(kind), record);
  error.error().kind = kind;
  return error;
}

// A failed read or write: the English text for this reader's own callers, the bare detail for
// callers that word their own.
std::unexpected<StreamReadError> refuse_with(StreamFault fault, std::string_view what,
                                             const std::string& detail,
                                             std::optional<std::uint64_t> record = std::nullopt) {
  return refuse(fault, fmt::format("{}: {}", what, detail), record, detail);
}

// The size check protects more than this read: decode_stream subtracts the header size from the
// source size and relies on it. The magic is tested before the version, so a foreign object is
// reported as an invalid header and not as some odd version.
std::expected<ParsedHeader, StreamReadError> read_header(ByteSource& source) {
  if (source.size() < kStreamHeaderSize) {
    return refuse(
        StreamFault::too_small,
        fmt::format("object of {} bytes is too small for a stream header", source.size()));
  }
  StreamHeader header{};
  if (auto read = source.read(0, header); !read) {
    return refuse_with(StreamFault::header_read, "reading the stream header failed", read.error());
  }
  if (!std::equal(kStreamMagic.begin(), kStreamMagic.end(), header.begin())) {
    return refuse(StreamFault::header, StreamError::invalid_header());
  }
  if (header[4] != kStreamVersion) {
    return refuse(StreamFault::header, StreamError::unsupported_version(header[4]));
  }
  // The chunk size is taken as found, even 0. From here on it only sets limits: on record lengths
  // and on decompressed size.
  ParsedHeader parsed{get_u32_le(std::span(header).subspan<5, 4>()), {}};
  std::copy_n(header.begin() + 9, parsed.nonce_prefix.size(), parsed.nonce_prefix.begin());
  return parsed;
}

// With 16 MiB chunks a `database` record may take 33 MiB + 16 bytes, the other layouts 16 MiB +
// 16.
std::uint64_t max_record_length(Layout layout, std::uint64_t chunk_size) {
  if (layout == Layout::database) return 2 * chunk_size + kDatabaseRecordSlack;
  return chunk_size + kGcmTagSize;
}

// Consumes the record's length field, if the layout has one, and checks the length.
std::expected<std::uint64_t, StreamReadError> next_record_length(Layout layout,
                                                                 std::uint64_t chunk_size,
                                                                 ByteSource& source, Cursor& cursor,
                                                                 std::uint64_t index) {
  const std::uint64_t limit = max_record_length(layout, chunk_size);
  if (layout == Layout::database_older) {
    // Without length fields, every record but the last fills the limit. With 16 MiB chunks and 20
    // MiB + 32 bytes remaining, the records are 16 MiB + 16 and 4 MiB + 16 long.
    const std::uint64_t length = std::min(cursor.remaining, limit);
    if (length < kGcmTagSize) {
      // Too short to hold a tag: it cannot authenticate.
      auto error =
          refuse(StreamFault::decryption,
                 fmt::format("trailing {} bytes are shorter than a record", length), index);
      // The text overload of refuse leaves `kind` empty; it is set here so that callers testing it
      // see a decryption failure despite the more specific text.
      error.error().kind = StreamError::decryption_failed();
      return error;
    }
    return length;
  }
  // Must come before the subtraction from `remaining` below, which would otherwise wrap.
  if (cursor.remaining < kStreamLengthFieldSize) {
    return refuse(
        StreamFault::short_length_field,
        fmt::format("trailing {} bytes are shorter than a length field", cursor.remaining), index);
  }
  std::array<std::uint8_t, kStreamLengthFieldSize> field{};
  if (auto read = source.read(cursor.offset, field); !read) {
    return refuse_with(StreamFault::length_read, "reading the stream failed", read.error(), index);
  }
  // Steps over the field before the length is checked, so the length is compared with the bytes
  // that really follow it. Of 120 bytes, 116 are left: a length of 116 is accepted as the last
  // record, 117 is refused.
  cursor.offset += kStreamLengthFieldSize;
  cursor.remaining -= kStreamLengthFieldSize;
  const std::uint64_t length = get_u32_le(field);
  // The lower bound lets decode_record_in_pieces subtract the tag size without wrapping; the limit
  // caps what decode_record has to allocate.
  if (length < kGcmTagSize || length > limit || length > cursor.remaining) {
    auto error = refuse(StreamFault::bad_length,
                        fmt::format("record length {} out of range", length), index);
    error.error().length = length;
    return error;
  }
  return length;
}

// Lets unique_ptr free the context on each of the early returns in zstd_decode_bounded.
struct ZstdDctxFree {
  void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};

// The size test comes first because the comparison reads four bytes. A shorter payload, or one
// that starts otherwise, is delivered as it is.
bool is_zstd_frame(std::span<const std::uint8_t> payload) {
  return payload.size() >= kZstdFrameMagic.size() &&
         std::equal(kZstdFrameMagic.begin(), kZstdFrameMagic.end(), payload.begin());
}

// Decodes into `out`, refusing output beyond `limit` bytes; growing as output arrives keeps a
// forged header's chunk size from reserving memory up front.
std::expected<void, std::string> zstd_decode_bounded(std::span<const std::uint8_t> frame,
                                                     std::uint64_t limit,
                                                     std::vector<std::uint8_t>& out) {
  std::unique_ptr<ZSTD_DCtx, ZstdDctxFree> ctx(ZSTD_createDCtx());
  if (!ctx) return std::unexpected(std::string("out of memory for zstd decoding"));
  // One byte past the limit shows an over-expanding frame without decoding the rest of it.
  const std::uint64_t capacity = limit + 1;
  // Keeps its position across the loop, so each call goes on where the last one stopped reading.
  ZSTD_inBuffer input{frame.data(), frame.size(), 0};
  std::uint64_t produced = 0;
  out.clear();
  for (;;) {
    // True on the first pass, when both are 0, and whenever the buffer is full. Growth always adds
    // room: `produced` is at most `limit` here, one less than `capacity`.
    if (produced == out.size()) {
      const std::uint64_t grown = std::max<std::uint64_t>(ZSTD_DStreamOutSize(), 2 * out.size());
      if (!resize_buffer(out, std::min(capacity, grown))) {
        return std::unexpected(std::string("out of memory for zstd decoding"));
      }
    }
    // Starts at `produced`, so new output lands behind what earlier passes decoded.
    ZSTD_outBuffer output{out.data(), out.size(), produced};
    const std::size_t result = ZSTD_decompressStream(ctx.get(), &output, &input);
    if (ZSTD_isError(result)) {
      return std::unexpected(fmt::format("invalid zstd data: {}", ZSTD_getErrorName(result)));
    }
    produced = output.pos;
    // With a limit of 10 the buffer can reach 11 bytes; a frame that fills the eleventh is refused
    // here.
    if (produced > limit) {
      return std::unexpected(fmt::format("zstd data expands beyond {} bytes", limit));
    }
    const bool input_done = input.pos == input.size;
    // A result of 0 means that a frame is complete and flushed. If input is left, another frame
    // follows, and it is decoded into the same output under the same limit.
    if (result == 0 && input_done) break;
    // Room left in the output means the decoder had nothing more to flush, so the frame was cut
    // short. A full buffer proves nothing yet: the loop grows it and asks again.
    if (input_done && output.pos < output.size) {
      return std::unexpected(std::string("zstd frame is incomplete"));
    }
  }
  out.resize(produced);
  return {};
}

// Shared by all records of one attempt, so that memory is reused. The sink is handed views into
// `plain` or `expanded`, which the next piece or record overwrites; a sink has to use the bytes
// before write returns.
struct RecordBuffers {
  std::vector<std::uint8_t> sealed;
  std::vector<std::uint8_t> plain;
  std::vector<std::uint8_t> expanded;
};

// Reads, authenticates and delivers one record of `length` bytes at the cursor.
std::expected<void, StreamReadError> decode_record(Layout layout, const AesGcm& cipher,
                                                   const ParsedHeader& header, ByteSource& source,
                                                   RecordSink& sink, const Cursor& cursor,
                                                   std::uint64_t length, std::uint64_t index,
                                                   RecordBuffers& buffers) {
  if (!resize_buffer(buffers.sealed, length)) {
    const std::string detail = fmt::format("cannot hold a record of {} bytes", length);
    return refuse(StreamFault::record_read, detail, index, detail);
  }
  if (auto read = source.read(cursor.offset, buffers.sealed); !read) {
    return refuse_with(StreamFault::record_read, "reading the stream failed", read.error(), index);
  }
  // The cursor already stands behind the length field, so equality means that nothing follows this
  // record. The flag must match the one it was sealed with.
  const bool last = cursor.remaining == length;
  buffers.plain.clear();
  if (!cipher.open(record_nonce(header.nonce_prefix, index), record_aad(index, last),
                   buffers.sealed, buffers.plain)) {
    return refuse(StreamFault::decryption, StreamError::decryption_failed(), index);
  }
  std::span<const std::uint8_t> payload = buffers.plain;
  // Reached only after the tag has checked, so the decompressor sees authenticated bytes only. The
  // layout test matters because a backed-up file may itself begin with the zstd magic and must
  // come out unchanged.
  if (layout != Layout::file && is_zstd_frame(payload)) {
    if (auto decoded = zstd_decode_bounded(payload, header.chunk_size, buffers.expanded);
        !decoded) {
      return refuse(StreamFault::decompress, decoded.error(), index, decoded.error());
    }
    payload = buffers.expanded;
  }
  if (auto written = sink.write(payload); !written) {
    return refuse_with(StreamFault::write, "writing the output failed", written.error(), index);
  }
  return {};
}

// A file record holds no compressed frame, so it is deciphered piece by piece as it is read: its
// plaintext reaches the sink while the rest of it is still arriving, and no buffer of the whole
// record is needed. The sink's output is tentative anyway until the tag checks.
std::expected<void, StreamReadError> decode_record_in_pieces(
    const AesGcm& cipher, const ParsedHeader& header, ByteSource& source, RecordSink& sink,
    const Cursor& cursor, std::uint64_t length, std::uint64_t index, RecordBuffers& buffers) {
  const bool last = cursor.remaining == length;
  auto opening =
      cipher.begin_open(record_nonce(header.nonce_prefix, index), record_aad(index, last));
  if (!opening) return refuse(StreamFault::decryption, StreamError::decryption_failed(), index);
  // Cannot wrap, since next_record_length refuses anything shorter than a tag. A record of just 16
  // bytes skips the loop and writes nothing, but its tag is still checked.
  const std::uint64_t body = length - kGcmTagSize;
  for (std::uint64_t done = 0; done < body;) {
    // A body of 300 KiB is read as 128, 128 and 44 KiB.
    const std::uint64_t n = std::min(kRecordPiece, body - done);
    buffers.sealed.resize(static_cast<std::size_t>(n));
    if (auto read = source.read(cursor.offset + done, buffers.sealed); !read) {
      return refuse_with(StreamFault::record_read, "reading the stream failed", read.error(),
                         index);
    }
    if (!opening->update(buffers.sealed, buffers.plain)) {
      return refuse(StreamFault::decryption, StreamError::decryption_failed(), index);
    }
    if (auto written = sink.write(buffers.plain); !written) {
      return refuse_with(StreamFault::write, "writing the output failed", written.error(), index);
    }
    done += n;
  }
  std::array<std::uint8_t, kGcmTagSize> tag{};
  if (auto read = source.read(cursor.offset + body, tag); !read) {
    return refuse_with(StreamFault::record_read, "reading the stream failed", read.error(), index);
  }
  // The only point where the pieces already written are authenticated; success must not be
  // returned without it.
  if (!opening->finish(tag)) {
    return refuse(StreamFault::decryption, StreamError::decryption_failed(), index);
  }
  return {};
}

// One complete attempt. The sink begins only after header and key are accepted, so a foreign
// object or an unusable key creates no output, and it finishes only after the last record. On
// failure it is neither finished nor reset; that is left to the caller.
std::expected<void, StreamReadError> decode_stream(Layout layout, std::span<const std::uint8_t> key,
                                                   ByteSource& source, RecordSink& sink) {
  const auto header = read_header(source);
  if (!header) return std::unexpected(header.error());
  const auto cipher = AesGcm::create(key);
  if (!cipher) return refuse(StreamFault::key, StreamError::invalid_key());
  if (auto begun = sink.begin(); !begun) {
    return refuse_with(StreamFault::output, "creating the output failed", begun.error());
  }
  Cursor cursor{kStreamHeaderSize, source.size() - kStreamHeaderSize};
  // Even an empty source is stored as one record, so a bare header is refused instead of being
  // read as empty content.
  if (cursor.remaining == 0) return refuse(StreamFault::no_record, "stream has no record");
  RecordBuffers buffers;
  // The index must count up from 0 without gaps, as it enters each nonce. The loop ends because
  // each accepted record is at least 16 bytes long.
  for (std::uint64_t index = 0; cursor.remaining > 0; ++index) {
    const auto length = next_record_length(layout, header->chunk_size, source, cursor, index);
    if (!length) return std::unexpected(length.error());
    // Database records are decoded whole, because a frame is recognized and expanded only once its
    // tag has been checked.
    auto record = layout == Layout::file ? decode_record_in_pieces(*cipher, *header, source, sink,
                                                                   cursor, *length, index, buffers)
                                         : decode_record(layout, *cipher, *header, source, sink,
                                                         cursor, *length, index, buffers);
    if (!record) return record;
    // The decoders take the cursor as const, so it moves past the record here, after success.
    cursor.offset += *length;
    cursor.remaining -= *length;
  }
  if (auto finished = sink.finish(); !finished) {
    return refuse_with(StreamFault::finish, "finishing the output failed", finished.error());
  }
  return {};
}

StreamRetryError retry_error(std::string_view first_label, StreamReadError first,
                             std::string_view second_label, StreamReadError second) {
  // Has to be built before `first` and `second` are moved from below.
  std::string text =
      fmt::format("{}: {}; {}: {}", first_label, first.text, second_label, second.text);
  return StreamRetryError{std::move(first), std::move(second), std::move(text)};
}

// Runs `second` on a freshly reset sink when `first` fails.
template <typename First, typename Second>
std::expected<void, StreamRetryError> with_retry(RecordSink& sink, std::string_view first_label,
                                                 First first, std::string_view second_label,
                                                 Second second, const RetryNotice& on_retry) {
  // Any failure of the first attempt leads to the second, a read or write error as much as a wrong
  // key.
  auto first_result = first();
  if (first_result) return {};
  if (on_retry) on_retry(first_result.error());
  std::expected<void, StreamReadError> second_result;
  // If the old output cannot be dropped, the second attempt does not run, and the reset error is
  // reported in its place.
  if (auto reset = sink.reset(); !reset) {
    second_result = refuse_with(StreamFault::output, "discarding the output failed", reset.error());
  } else {
    second_result = second();
  }
  if (second_result) return {};
  return std::unexpected(retry_error(first_label, std::move(first_result.error()), second_label,
                                     std::move(second_result.error())));
}

}  // namespace

// A single attempt: on failure the sink keeps what was written, and the caller has to discard it.
std::expected<void, StreamReadError> decode_file_stream(std::span<const std::uint8_t> key,
                                                        ByteSource& source, RecordSink& sink) {
  return decode_stream(Layout::file, key, source, sink);
}

std::expected<void, StreamRetryError> decode_file_stream_with_fallback(
    std::span<const std::uint8_t> master_key, std::string_view object_key, ByteSource& source,
    RecordSink& sink, const RetryNotice& on_retry) {
  // Must live until with_retry returns, since the first attempt uses a view of it. That attempt
  // writes pieces before their tag is checked, so with the wrong key unusable bytes can reach the
  // sink; the reset removes them.
  const SecretBytes file_key = derive_file_key(master_key, object_key);
  return with_retry(
      sink, "per-file key",
      [&] { return decode_stream(Layout::file, file_key.span(), source, sink); }, "master key",
      [&] { return decode_stream(Layout::file, master_key, source, sink); }, on_retry);
}

// An object in the older layout has ciphertext where the first attempt looks for a length. Those
// four bytes usually give a length out of range, and if not, the tag fails; either way the second
// layout gets its turn.
std::expected<void, StreamRetryError> decode_database_stream(std::span<const std::uint8_t> key,
                                                             ByteSource& source, RecordSink& sink,
                                                             const RetryNotice& on_retry) {
  return with_retry(
      sink, "length-prefixed layout",
      [&] { return decode_stream(Layout::database, key, source, sink); }, "older layout",
      [&] { return decode_stream(Layout::database_older, key, source, sink); }, on_retry);
}

std::expected<std::vector<std::uint8_t>, StreamReadError> decode_file_stream(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> object) {
  MemoryByteSource source(object);
  MemorySink sink;
  if (auto result = decode_file_stream(key, source, sink); !result) {
    return std::unexpected(std::move(result.error()));
  }
  // bytes() returns a reference, so without the move the whole plaintext would be copied. On
  // failure the partial output goes away with the local sink.
  return std::move(sink.bytes());
}

std::expected<std::vector<std::uint8_t>, StreamRetryError> decode_file_stream_with_fallback(
    std::span<const std::uint8_t> master_key, std::string_view object_key,
    std::span<const std::uint8_t> object) {
  MemoryByteSource source(object);
  MemorySink sink;
  if (auto result = decode_file_stream_with_fallback(master_key, object_key, source, sink);
      !result) {
    return std::unexpected(std::move(result.error()));
  }
  // After a retry this holds the second attempt's plaintext only, because the sink was reset in
  // between.
  return std::move(sink.bytes());
}

std::expected<std::vector<std::uint8_t>, StreamRetryError> decode_database_stream(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> object) {
  MemoryByteSource source(object);
  MemorySink sink;
  // No notice is passed, so a caller of this form learns of a failed first attempt only when the
  // second one fails too.
  if (auto result = decode_database_stream(key, source, sink); !result) {
    return std::unexpected(std::move(result.error()));
  }
  return std::move(sink.bytes());
}

}  // namespace veltrin
