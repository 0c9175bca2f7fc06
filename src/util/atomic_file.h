#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "util/piece_writer.h"

namespace veltrin {

// Replaces `path` with `data` so that a crash at any moment leaves either the old or the new
// content, never a torn file: the bytes go to a temporary file in the same folder, are synced,
// and the temporary is renamed over the target; the folder is synced after the rename.
// The temporary, ".<12 hex digits>.vtmp", fits wherever the target's own name does. The data may
// be a decrypted file, so it is readable by the owner only until all of it is in; the file then
// gets `mode` less the umask, as any new file would. A writer holds it under flock(LOCK_EX), so a
// clean-up can tell a temporary being written from one a killed writer left.
// The error text names the step and carries the system's message.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> data,
                                                   mode_t mode = 0644);
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view data, mode_t mode = 0644);

// write_file_atomic for content made piece by piece, for files too large to build in memory
// first: `produce` hands the pieces, in order, to the writer it is given, and its failure leaves
// the target as it was.
std::expected<void, std::string> write_file_atomic_from(
    const std::filesystem::path& path,
    const std::function<std::expected<void, std::string>(const PieceWriter&)>& produce,
    mode_t mode = 0644);

// A fresh temporary name beside `target`, of the form write_file_atomic uses, for writers that
// build a file of their own before renaming it into place.
std::filesystem::path atomic_temporary_path(const std::filesystem::path& target);

// The mode a file created with `requested` gets: the process's umask taken off.
mode_t usual_file_mode(mode_t requested = 0666);

// True for the names `write_file_atomic` gives its temporaries, and for the longer form earlier
// versions gave them: "." + target name + "." + 12 hex digits + ".tmp".
bool is_atomic_temporary_name(std::string_view name);

// Removes from `folder` the temporaries of `write_file_atomic` that were last written before
// `written_before` and that no writer holds: what writers killed mid-write left. Links, folders
// and every other name are left alone. Gives how many were removed.
std::size_t remove_stale_atomic_temporaries(const std::filesystem::path& folder,
                                            std::filesystem::file_time_type written_before);
// The same for every name `ours` accepts (plain files only; links and folders stay).
std::size_t remove_stale_temporaries(const std::filesystem::path& folder,
                                     const std::function<bool(std::string_view)>& ours,
                                     std::filesystem::file_time_type written_before);

}  // namespace veltrin
