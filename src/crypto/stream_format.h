#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/aes_gcm.h"
#include "util/byte_buffer.h"
#include "util/secret_bytes.h"

namespace veltrin {

// Object layout: a 13-byte header ("VLT1", version, chunk size as u32 LE, nonce prefix), then
// records of a u32 LE length and AES-256-GCM ciphertext with its tag. Each record's nonce and
// additional data bind it to its index and to whether it ends the stream.
inline constexpr std::array<std::uint8_t, 4> kStreamMagic = {'V', 'L', 'T', '1'};
inline constexpr std::uint8_t kStreamVersion = 1;
inline constexpr std::size_t kStreamHeaderSize = 13;
inline constexpr std::size_t kStreamLengthFieldSize = 4;
inline constexpr std::uint64_t kStreamMinChunkSize = 16ull << 20;
inline constexpr std::uint64_t kStreamMaxRecords = 9000;
// Room a compressed database record may take beyond twice its chunk.
inline constexpr std::uint64_t kDatabaseRecordSlack = (1ull << 20) + kGcmTagSize;
inline constexpr std::array<std::uint8_t, 4> kZstdFrameMagic = {0x28, 0xB5, 0x2F, 0xFD};

using StreamNoncePrefix = std::array<std::uint8_t, 4>;
using StreamHeader = std::array<std::uint8_t, kStreamHeaderSize>;

// The chunk size of a new stream: a 16 MiB minimum, at most 9000 records, whole MiB. Refuses a
// source whose chunk would not fit the header's 32-bit field (about 38.6 TB and up).
std::expected<std::uint64_t, std::string> chunk_size_for(std::uint64_t source_size);
// One record for an empty source. Refuses a chunk size of 0 and counts beyond 32 bits.
std::expected<std::uint32_t, std::string> stream_record_count(std::uint64_t source_size,
                                                              std::uint64_t chunk_size);
// Object size of a file stream (database records may be compressed and differ).
std::expected<std::uint64_t, std::string> encrypted_stream_size(std::uint64_t source_size,
                                                                std::uint64_t chunk_size);

// The per-file stream key: binds the stream to the object key it is stored under.
SecretBytes derive_file_key(std::span<const std::uint8_t> master_key, std::string_view object_key);

class StreamError {
 public:
  enum class Kind {
    invalid_key,
    encryption_failed,
    decryption_failed,
    invalid_header,
    unsupported_version,
  };

  static StreamError invalid_key() { return StreamError(Kind::invalid_key, 0); }
  static StreamError encryption_failed() { return StreamError(Kind::encryption_failed, 0); }
  static StreamError decryption_failed() { return StreamError(Kind::decryption_failed, 0); }
  static StreamError invalid_header() { return StreamError(Kind::invalid_header, 0); }
  static StreamError unsupported_version(std::uint8_t version) {
    return StreamError(Kind::unsupported_version, version);
  }

  Kind kind() const { return kind_; }
  // The header's version byte, for unsupported_version.
  std::uint8_t version() const { return version_; }

  friend bool operator==(const StreamError&, const StreamError&) = default;

 private:
  StreamError(Kind kind, std::uint8_t version) : kind_(kind), version_(version) {}
  Kind kind_;
  std::uint8_t version_;
};

// "unsupported stream version: 2"
std::string error_text(const StreamError& error);
// "UnsupportedVersion(2)"
std::string debug_text(const StreamError& error);

// Holds no per-record state: records may be produced in any order, from any thread, and
// producing one again gives the same bytes.
class StreamEncryptor {
 public:
  // invalid_key unless the key is 32 bytes. Any chunk size is taken; the header keeps its low
  // 32 bits.
  static std::expected<StreamEncryptor, StreamError> create(std::span<const std::uint8_t> key,
                                                            const StreamNoncePrefix& nonce_prefix,
                                                            std::uint64_t chunk_size);

  StreamHeader header() const;
  // Ciphertext and tag (plaintext size + 16); the caller writes the length field before it.
  std::expected<std::vector<std::uint8_t>, StreamError> encrypt_record(
      std::uint64_t index, std::span<const std::uint8_t> plaintext, bool last) const;

  // Sealing a part where it lies, without a copy: part_plaintext sizes `body` for the whole
  // uploaded part of record `index` with `size` bytes of plaintext and gives the place the caller
  // fills them in; seal_part then turns `body` into that part, as stream_part_body would make it
  // from encrypt_record's output.
  std::span<std::uint8_t> part_plaintext(std::uint64_t index, std::size_t size,
                                         ByteBuffer& body) const;
  std::expected<void, StreamError> seal_part(std::uint64_t index, bool last,
                                             ByteBuffer& body) const;

  std::uint64_t chunk_size() const { return chunk_size_; }
  const StreamNoncePrefix& nonce_prefix() const { return nonce_prefix_; }

 private:
  StreamEncryptor(AesGcm cipher, const StreamNoncePrefix& prefix, std::uint64_t chunk_size)
      : cipher_(std::move(cipher)), nonce_prefix_(prefix), chunk_size_(chunk_size) {}
  AesGcm cipher_;
  StreamNoncePrefix nonce_prefix_;
  std::uint64_t chunk_size_;
};

// One uploaded part of a stream: the header when it carries the first record, then the record's
// length field and the record (ciphertext and tag, at most 2^32 - 1 bytes).
std::vector<std::uint8_t> stream_part_body(const std::optional<StreamHeader>& header,
                                           std::span<const std::uint8_t> record);

// One zstd frame at level 3, the plaintext of a compressed database record.
std::expected<std::vector<std::uint8_t>, std::string> zstd_compress_record(
    std::span<const std::uint8_t> bytes);

// --- Reading -------------------------------------------------------------------------------

// Random access to an object of known size (a file, a ranged download).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Fills all of `out` from `offset`, or fails.
  virtual std::expected<void, std::string> read(std::uint64_t offset,
                                                std::span<std::uint8_t> out) = 0;
};

class MemoryByteSource final : public ByteSource {
 public:
  // The bytes must outlive the source.
  explicit MemoryByteSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::expected<void, std::string> read(std::uint64_t offset, std::span<std::uint8_t> out) override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// Receives the plaintext record by record. Output is tentative until the decode returns
// success: a later record may still refuse the object.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // Called once per attempt, after the header and the key were accepted and before the first
  // record: a sink that makes a file makes it here.
  virtual std::expected<void, std::string> begin() { return {}; }
  virtual std::expected<void, std::string> write(std::span<const std::uint8_t> plaintext) = 0;
  // After the last record of a successful attempt.
  virtual std::expected<void, std::string> finish() { return {}; }
  // Drops everything written so far; called by readers that try a stream a second time.
  virtual std::expected<void, std::string> reset() = 0;
};

class MemorySink final : public RecordSink {
 public:
  std::expected<void, std::string> write(std::span<const std::uint8_t> plaintext) override;
  std::expected<void, std::string> reset() override;
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Where a reading attempt stopped, for callers that word their own texts.
enum class StreamFault {
  too_small,           // shorter than a header
  header_read,         // detail: the read error
  header,              // kind: invalid_header or unsupported_version
  key,                 // kind: invalid_key
  output,              // the sink could not begin or be reset; detail
  no_record,           // nothing after the header
  short_length_field,  // 1 to 3 bytes where a length field should start
  length_read,         // detail: the read error
  bad_length,          // length: the refused length
  record_read,         // detail: the read error
  decryption,          // kind: decryption_failed
  decompress,          // detail: the decompressor's text
  write,               // detail: the sink's text
  finish,              // detail: the sink's text
};

// Why one reading attempt refused an object.
struct StreamReadError {
  // Ready to show; names the record when one is at fault.
  std::string text;
  // Set when the refusal is one of the format's own kinds.
  std::optional<StreamError> kind;
  // Index of the record at fault.
  std::optional<std::uint64_t> record;
  StreamFault fault = StreamFault::header;
  std::string detail;
  std::uint64_t length = 0;
};

// Readers that try twice refuse only when both attempts fail, and report both.
struct StreamRetryError {
  StreamReadError first;
  StreamReadError second;
  // "<first label>: <first text>; <second label>: <second text>"
  std::string text;
};

// File-backup stream under a known key; records up to chunk size + 16 bytes long.
std::expected<void, StreamReadError> decode_file_stream(std::span<const std::uint8_t> key,
                                                        ByteSource& source, RecordSink& sink);
// Told why the first attempt failed, before the second one starts.
using RetryNotice = std::function<void(const StreamReadError&)>;

// File-backup stream whose key version is unknown: the per-file key of `object_key` first, then,
// after resetting the sink, the master key.
std::expected<void, StreamRetryError> decode_file_stream_with_fallback(
    std::span<const std::uint8_t> master_key, std::string_view object_key, ByteSource& source,
    RecordSink& sink, const RetryNotice& on_retry = {});
// Database stream under the master key: the length-prefixed layout first, then, after
// resetting the sink, the older layout without length fields. zstd-framed records are
// decompressed, never beyond the chunk size.
std::expected<void, StreamRetryError> decode_database_stream(std::span<const std::uint8_t> key,
                                                             ByteSource& source, RecordSink& sink,
                                                             const RetryNotice& on_retry = {});

// Whole-buffer forms of the above.
std::expected<std::vector<std::uint8_t>, StreamReadError> decode_file_stream(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> object);
std::expected<std::vector<std::uint8_t>, StreamRetryError> decode_file_stream_with_fallback(
    std::span<const std::uint8_t> master_key, std::string_view object_key,
    std::span<const std::uint8_t> object);
std::expected<std::vector<std::uint8_t>, StreamRetryError> decode_database_stream(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> object);

}  // namespace veltrin
