#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace veltrin::platform {

inline constexpr std::string_view kAppIdentifier = "com.veltrin.app";
inline constexpr std::string_view kProductName = "Veltrin";

// $XDG_DATA_HOME, else $HOME/.local/share. A relative XDG value is ignored, as the base-directory
// rules require. None of these functions creates anything.
std::expected<std::filesystem::path, std::string> data_home();
// $XDG_CONFIG_HOME, else $HOME/.config.
std::expected<std::filesystem::path, std::string> config_home();

// Windows keeps roaming and local data apart; Linux has one place for both, but callers still say
// which one they mean.
std::expected<std::filesystem::path, std::string> roaming_app_data_dir();
std::expected<std::filesystem::path, std::string> local_app_data_dir();

// The folder named by LOCALAPPDATA; an empty or relative value counts as unset, so the result is
// never resolved against the working folder.
std::optional<std::filesystem::path> local_app_data_env();

}  // namespace veltrin::platform
