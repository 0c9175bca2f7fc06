#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace veltrin {

// "a.txt.enc" -> "a.txt", "b.bak.dbenc" -> "b.bak"; one suffix only.
std::string strip_encrypted_suffix(std::string_view text);

enum class ObjectKind { database_backup, file_backup, other };
// By the exact, case-sensitive end of the key, ".dbenc" first.
ObjectKind object_kind(std::string_view oss_key);

// Beside the target: its extension (the text after a last dot that is not the first character)
// replaced by `replacement`, or ".<replacement>" appended when it has none.
std::filesystem::path temporary_beside(const std::filesystem::path& target,
                                       std::string_view replacement);

// A name must stay inside the target folder: not empty, no control character, not absolute or
// on a drive, and no "." or ".." segment (split at "/" and "\"). On this platform "\" inside a
// name is an ordinary character, as it is in the names the backup stores.
std::expected<void, std::string> check_download_name(std::string_view name);

// The target folder must be given as an absolute path.
std::expected<void, std::string> check_save_dir(std::string_view save_dir);

// True when `path`, with the symbolic links of its existing part resolved, lies inside the
// folder `base` (resolved the same way) and is not the folder itself.
bool resolves_inside(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace veltrin
