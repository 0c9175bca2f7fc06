#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "crypto/stream_format.h"
#include "util/atomic_file.h"

namespace veltrin {

// A downloaded file-backup stream into its plaintext file. The object does not say which key
// sealed it: the per-file key of `object_key` is tried first, then the master key (older
// backups). The output is left for the caller to remove on failure.
std::expected<void, std::string> restore_file_backup(std::span<const std::uint8_t> master_key,
                                                     std::string_view object_key,
                                                     const std::filesystem::path& input,
                                                     const std::filesystem::path& output);
// The same from a source read as it arrives; the finished file gets `file_mode`.
std::expected<void, std::string> restore_file_backup(std::span<const std::uint8_t> master_key,
                                                     std::string_view object_key,
                                                     ByteSource& source,
                                                     const std::filesystem::path& output,
                                                     mode_t file_mode = usual_file_mode());

}  // namespace veltrin
