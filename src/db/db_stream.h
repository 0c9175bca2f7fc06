#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/stream_format.h"
#include "util/byte_buffer.h"

namespace veltrin {

// A database backup object is one encrypted stream: part n carries record n - 1, and part 1 also
// the stream header. Every part is built from the backup file and its task record alone, so any
// subset of them can be produced again, byte for byte, by a later run.

inline constexpr std::string_view kDbFrameSizeChanged = "备份源文件大小已变化，请重新创建备份";

// How a backup file is cut into frames: frame i starts at i × chunk size; the last one is
// shorter, and an empty file is one empty frame.
class DbFrames {
 public:
  // Refuses a chunk size of 0, and one whose compressed record could not be told in the
  // record's 32-bit length field (a chunk of about 4 GiB, i.e. a file of 35 TiB and up).
  static std::expected<DbFrames, std::string> create(std::uint64_t bak_size,
                                                     std::uint64_t chunk_size);

  std::uint64_t bak_size() const { return bak_size_; }
  std::uint64_t chunk_size() const { return chunk_size_; }
  std::uint32_t count() const { return count_; }
  std::uint64_t offset(std::uint32_t index) const { return std::uint64_t{index} * chunk_size_; }
  // 0 for a frame at or past the end of the file.
  std::uint64_t length(std::uint32_t index) const;
  bool is_last(std::uint32_t index) const { return index + std::uint64_t{1} == count_; }

 private:
  DbFrames(std::uint64_t bak_size, std::uint64_t chunk_size, std::uint32_t count)
      : bak_size_(bak_size), chunk_size_(chunk_size), count_(count) {}
  std::uint64_t bak_size_;
  std::uint64_t chunk_size_;
  std::uint32_t count_;
};

// Bytes to reserve for the whole object before it is uploaded, known without reading the file:
// the header, and per frame its length field, its tag and its payload at most (the zstd bound
// of the frame, or the frame itself when SQL Server compressed the backup already).
std::expected<std::uint64_t, std::string> db_backup_reservation(std::uint64_t bak_size,
                                                                std::uint64_t chunk_size,
                                                                bool native_compression);

// What fixes the bytes of every part of one object; all of it is kept in the task record.
struct DbObjectParams {
  // The unlocked master key; the records are sealed under its per-object key.
  std::span<const std::uint8_t> master_key;
  std::string_view object_key;
  StreamNoncePrefix nonce_prefix{};
  DbFrames frames;
  bool native_compression = false;
};

struct DbPartError {
  enum class Kind {
    frame_index,  // no such frame; detail says which
    frame_size,   // the bytes given are not the frame's length: the file changed
    compression,  // detail: the compressor's text
    encryption,   // detail: the stream error's display text
  };
  Kind kind;
  std::string detail;

  // The upload's failure text: kDbFrameSizeChanged, "压缩失败: {}" or "加密失败: {}".
  std::string text() const;
};

// Seals the parts of one object in buffers the caller keeps, in any order: the key is derived
// once, and the frame buffer and the compressor are kept from one part to the next.
class DbPartSealer {
 public:
  // `object` must outlive the sealer.
  static std::expected<DbPartSealer, DbPartError> create(const DbObjectParams& object);
  DbPartSealer(DbPartSealer&&) noexcept;
  ~DbPartSealer();

  // Where frame `index` is to be read before seal(), room for a whole chunk: straight into the
  // part when its bytes go up as they are, else a buffer of the sealer's own.
  std::span<std::uint8_t> frame_space(std::uint32_t index, ByteBuffer& body);
  // Makes `body` part index + 1 from the first `read` bytes of frame_space.
  std::expected<void, DbPartError> seal(std::uint32_t index, std::size_t read, ByteBuffer& body);

 private:
  struct Compressor;
  DbPartSealer(const DbObjectParams& object, StreamEncryptor encryptor);
  const DbObjectParams* object_;
  StreamEncryptor encryptor_;
  ByteBuffer frame_;
  std::unique_ptr<Compressor> compressor_;
};

// The body of part index + 1, from the frame's bytes as read from the file.
std::expected<std::vector<std::uint8_t>, DbPartError> db_part_body(
    const DbObjectParams& object, std::uint32_t index, std::span<const std::uint8_t> frame_bytes);

}  // namespace veltrin
