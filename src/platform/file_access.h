#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace veltrin::platform {

// The account's name, or its number when the system knows no name for it.
std::string account_name(uid_t uid);
// The account this program runs as.
std::string own_account_name();

// "rw-r-----": the permission bits as `ls` shows them.
std::string permission_text(mode_t mode);

// In the user's words, why this program may not read the file at `path`: the first folder on
// the way it may not enter, or else the file itself, with the account that owns it and what
// its permissions allow. None when the file, and every folder on the way, can be looked at.
std::optional<std::string> read_refusal(const std::filesystem::path& path);

}  // namespace veltrin::platform
