#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace veltrin {

// A task id as `start_download` makes them: a lower-case hyphenated UUID text.
bool is_task_id_text(std::string_view text);

// "a.txt.enc" -> "a.txt", "b.bak.dbenc" -> "b.bak"; one suffix only.
std::string strip_encrypted_suffix(std::string_view text);

enum class ObjectKind { database_backup, file_backup, other };
// By the exact, case-sensitive end of the key, ".dbenc" first.
ObjectKind object_kind(std::string_view oss_key);

// Beside the target: its extension (the text after a last dot that is not the first character)
// replaced by `replacement`, or ".<replacement>" appended when it has none. Beside a name so long
// that the whole would pass the 255 bytes a folder entry may have, the part kept of the target's
// name is cut, at the end of a character, to fit.
std::filesystem::path temporary_beside(const std::filesystem::path& target,
                                       std::string_view replacement);

// The endings of the temporaries a download makes beside a target, after the task id: the
// fetched object of each kind, and the restored file.
inline constexpr std::string_view kDatabaseDownloadSuffix = ".dbenc.download";
inline constexpr std::string_view kFileDownloadSuffix = ".enc.download";
inline constexpr std::string_view kOtherDownloadSuffix = ".download";
inline constexpr std::string_view kRestoreSuffix = ".restore.tmp";
// The longer endings first: one may end another.
inline constexpr std::array<std::string_view, 4> kTemporarySuffixes = {
    kDatabaseDownloadSuffix, kFileDownloadSuffix, kRestoreSuffix, kOtherDownloadSuffix};

// A name as `temporary_beside` makes them for a download: what is kept of the target's name, a
// dot, the task id and one of the endings.
struct TemporaryName {
  std::string stem;
  std::string task_id;
  std::string_view suffix;  // one of kTemporarySuffixes
};
std::optional<TemporaryName> parse_temporary_name(std::string_view name);
// True when `temporary` is a name a download gives the temporaries of `target`; a sibling that
// differs only in its extension has the same ones.
bool is_temporary_of(const TemporaryName& temporary, const std::filesystem::path& target);

// A name must stay inside the target folder: not empty, no control character, not absolute or
// on a drive, and no "." or ".." segment (split at "/" and "\"). On this platform "\" inside a
// name is an ordinary character, as it is in the names the backup stores.
std::expected<void, std::string> check_download_name(std::string_view name);

// The target folder must be given as an absolute path.
std::expected<void, std::string> check_save_dir(std::string_view save_dir);

// True when `path`, with the symbolic links of its existing part resolved, lies inside the
// folder `base` (resolved the same way) and is not the folder itself.
bool resolves_inside(const std::filesystem::path& path, const std::filesystem::path& base);
// The same against a folder resolved once with resolved_folder, for checking many paths.
std::optional<std::filesystem::path> resolved_folder(const std::filesystem::path& base);
bool resolves_inside_resolved(const std::filesystem::path& path,
                              const std::filesystem::path& resolved_base);

}  // namespace veltrin
