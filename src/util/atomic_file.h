#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace veltrin {

// Replaces `path` with `data` so that a crash at any moment leaves either the old or the new
// content, never a torn file: the bytes go to a temporary file in the same folder, are synced,
// and the temporary is renamed over the target; the folder is synced after the rename.
// The error text names the step and carries the system's message.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> data,
                                                   mode_t mode = 0644);
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view data, mode_t mode = 0644);

}  // namespace veltrin
