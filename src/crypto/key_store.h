#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/command_error.h"
#include "util/json.h"
#include "util/secret_bytes.h"

namespace veltrin {

// The entries of "settings.json" that hold key material.
namespace key_entry {
inline constexpr std::string_view kMasterKey = "master_key";
inline constexpr std::string_view kMasterKeyOwner = "master_key_owner";
inline constexpr std::string_view kWrappedMasterKey = "wrapped_master_key";
inline constexpr std::string_view kDownloadKey = "download_key";
// Where device identities lived before they had a file of their own; read, never written.
inline constexpr std::string_view kLegacyDeviceSigningKey = "device_signing_key_dpapi";
}  // namespace key_entry

inline constexpr std::string_view kSettingsFile = "settings.json";

// The entry's text, or nullopt when it is missing or not a JSON string.
std::optional<std::string> entry_text(const Json& entries, std::string_view name);

// Why a stored master key could not be loaded. `unreachable`: the entry may be sound, only the
// key protecting it is out of reach for now.
struct MasterKeyLoadError {
  CommandError error;
  bool unreachable = false;
};

// The local master key of `owner` from a copy of the entries.
std::expected<SecretBytes, MasterKeyLoadError> read_local_master_key(const Json& entries,
                                                                     std::string_view owner);
std::expected<SecretBytes, CommandError> load_local_master_key(const Json& entries,
                                                               std::string_view owner);
// Sets the protected key and its owner in the staged entries and drops obsolete ones.
std::expected<void, CommandError> save_local_master_key(Json& entries, const SecretBytes& key,
                                                        std::string_view owner);
void clear_pending_reset_keys(Json& entries);

}  // namespace veltrin
