#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace veltrin {

// A downloaded database-backup stream under `key` into the rebuilt backup file: the
// length-prefixed layout first, then the older layout without length fields. zstd frames are
// expanded, raw frames copied. The output is left for the caller to remove on failure.
std::expected<void, std::string> restore_db_backup(std::span<const std::uint8_t> key,
                                                   const std::filesystem::path& input,
                                                   const std::filesystem::path& output);

// Newer database backups are sealed under the per-object key, older ones under the master key:
// the per-object key is tried first.
std::expected<void, std::string> restore_db_backup_any_key(std::span<const std::uint8_t> master_key,
                                                           std::string_view object_key,
                                                           const std::filesystem::path& input,
                                                           const std::filesystem::path& output);

}  // namespace veltrin
