/*
 * Does the local work of a one-part upload ahead of its turn. preparable_inputs copies what is
 * needed out of the state, prepare_file checks, reads, seals and hashes the file from that copy
 * alone, and still_holds later compares the copy and the source with how things stand then.
 */
#include "backup/prepared_file.h"

#include <utility>

#include "backup/backup_state.h"
#include "backup/part_sealing.h"
#include "crypto/digest.h"
#include "oss/upload.h"
#include "util/encoding.h"

namespace veltrin {

bool PreparedFile::still_holds(const PreparedInputs& now) const {
  // The snapshot is tested before it is dereferenced; a source without one does not hold.
  return now == inputs && source.snapshot() && source.unchanged_since(*source.snapshot());
}

std::optional<PreparedInputs> preparable_inputs(const BackupState& state, std::size_t index) {
  if (index >= state.files.size()) return std::nullopt;
  const FileUploadState& file = state.files[index];
  // A file with recorded parts is left out because its upload is already under way. A chunk size
  // of 0 is turned away before the record count is asked for.
  if (file.status.is(FileUploadStatus::Kind::completed) || file.unsupported_name ||
      !file.parts_done.empty() || file.stream_chunk_size == 0) {
    return std::nullopt;
  }
  auto count = stream_record_count(file.original_size, file.stream_chunk_size);
  if (!count || *count != 1) return std::nullopt;
  return PreparedInputs{file.absolute_path,     file.oss_key,      file.original_size,
                        file.stream_chunk_size, file.nonce_prefix, file.stream_key_version,
                        file.source_sha256};
}

std::optional<PreparedFile> prepare_file(std::size_t index, PreparedInputs inputs,
                                         std::span<const std::uint8_t> master_key) {
  auto source = SourceFile::open(inputs.absolute_path);
  if (!source) return std::nullopt;
  auto digest = check_source_unchanged(inputs.source_sha256, inputs.original_size, *source, false);
  if (!digest) return std::nullopt;
  // Made while inputs is still whole: it is moved into the result below.
  auto encryptor = file_stream_encryptor(master_key, inputs.oss_key, inputs.stream_key_version,
                                         inputs.nonce_prefix, inputs.chunk_size);
  if (!encryptor) return std::nullopt;
  PreparedFile prepared{.index = index,
                        .inputs = std::move(inputs),
                        .source = std::move(*source),
                        .source_digest = std::move(*digest),
                        .body = {},
                        .body_md5_base64 = {},
                        .object_checksum = {}};
  // The only record is both the first, index 0, and the last of its stream.
  if (!seal_source_part(prepared.source, *encryptor, 0, true, prepared.inputs.original_size,
                        prepared.body)) {
    return std::nullopt;
  }
  // Both checksums cover the sealed bytes, not the plaintext, so they must follow the sealing.
  prepared.body_md5_base64 = md5_base64(prepared.body.span());
  prepared.object_checksum = sha256_hex(prepared.body.span());
  return prepared;
}

}  // namespace veltrin
