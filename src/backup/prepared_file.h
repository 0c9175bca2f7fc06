#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "backup/source_guard.h"
#include "crypto/stream_format.h"
#include "util/byte_buffer.h"

namespace veltrin {

struct BackupState;

// What a one-part file's upload is prepared from: the file's record as it was then.
struct PreparedInputs {
  std::string absolute_path;
  std::string oss_key;
  std::uint64_t original_size = 0;
  std::uint64_t chunk_size = 0;
  StreamNoncePrefix nonce_prefix{};
  std::uint8_t stream_key_version = 0;
  std::string source_sha256;

  bool operator==(const PreparedInputs&) const = default;
};

// The local work of a one-part file's upload, done while the file before it is on the wire: the
// first source check, its only part read and sealed, and the part's checksums. Nothing of it is
// recorded, sent or shown. At its turn the upload takes it only when still_holds says so, and
// otherwise does all of it again itself, failures included.
struct PreparedFile {
  std::size_t index = 0;
  PreparedInputs inputs;
  SourceFile source;  // its snapshot is the first check's
  std::string source_digest;
  ByteBuffer body;
  std::string body_md5_base64;
  std::string object_checksum;  // the whole object's hex SHA-256: it is this one part

  // The record is still the one it was prepared from, with no part sent since, and the source's
  // size and modification time are still those its first check saw.
  bool still_holds(const PreparedInputs& now) const;
};

// The inputs of file `index` when its upload can be prepared: not completed, a name it can send,
// no part recorded, and one part.
std::optional<PreparedInputs> preparable_inputs(const BackupState& state, std::size_t index);

// Nullopt when any step fails: the upload then meets the failure itself at its turn.
std::optional<PreparedFile> prepare_file(std::size_t index, PreparedInputs inputs,
                                         std::span<const std::uint8_t> master_key);

}  // namespace veltrin
