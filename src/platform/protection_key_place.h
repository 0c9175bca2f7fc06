#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace veltrin::platform {

// Where the user's protection key lives. Once recorded, the key is looked for there only, so a
// keyring that does not answer is reported instead of being replaced by a new key file.
enum class ProtectionKeyPlace { secret_service, file };

// The record beside `key_file` ("user-protection.key" → "user-protection.place").
std::filesystem::path protection_key_place_file(const std::filesystem::path& key_file);

// nullopt: nothing recorded yet (a first start, or a key kept before its place was recorded).
std::expected<std::optional<ProtectionKeyPlace>, std::string> read_protection_key_place(
    const std::filesystem::path& record);

// Records `place` unless a place is recorded already; gives the place recorded in the end.
std::expected<ProtectionKeyPlace, std::string> record_protection_key_place(
    const std::filesystem::path& record, ProtectionKeyPlace place);

// Creates `file` (owner-only) with `data` unless it exists; of two processes creating it at
// once, one content wins for both.
std::expected<void, std::string> create_owner_file_once(const std::filesystem::path& file,
                                                        std::span<const std::uint8_t> data);

}  // namespace veltrin::platform
