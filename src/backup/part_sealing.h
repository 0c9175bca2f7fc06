#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "backup/source_guard.h"
#include "crypto/stream_format.h"
#include "util/byte_buffer.h"

namespace veltrin {

// The stream a file is sealed in: under its own key (key version 1) or the master key itself.
// "初始化流式加密失败: …" when it cannot be made.
std::expected<StreamEncryptor, std::string> file_stream_encryptor(
    std::span<const std::uint8_t> master_key, std::string_view object_key,
    std::uint8_t stream_key_version, const StreamNoncePrefix& nonce_prefix,
    std::uint64_t chunk_size);

// The plaintext length of record `index` of a source of `original_size` bytes.
std::uint64_t record_plaintext_size(std::uint32_t index, std::uint64_t chunk_size,
                                    std::uint64_t original_size);

// Reads record `index` of the source straight into `body` and seals it there as the record's
// part; `last` for the stream's last record. The source's metadata must still be what its snapshot
// shows, and the read must give exactly the record's length (kSourceSizeChanged otherwise).
std::expected<void, std::string> seal_source_part(const SourceFile& source,
                                                  const StreamEncryptor& encryptor,
                                                  std::uint32_t index, bool last,
                                                  std::uint64_t original_size, ByteBuffer& body);

}  // namespace veltrin
