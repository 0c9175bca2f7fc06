#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "backup/backup_state.h"
#include "backup/state_change.h"
#include "util/piece_writer.h"

namespace veltrin {

// The status names of the record, in the order of FileUploadStatus::Kind.
inline constexpr std::array<std::string_view, 5> kFileStatusNames = {
    "Pending", "Encrypting", "Uploading", "Completed", "Failed"};

// The record file's text (pretty-printed JSON), handed to `write` in pieces (a file's entry at a
// time), never whole. Fails for an absolute path that is not UTF-8.
std::expected<void, std::string> write_state_text(const BackupState& state,
                                                  const PieceWriter& write);
// Whether the record can be written as text at all: what write_state_text would fail for.
std::expected<void, std::string> check_state_text(const BackupState& state);

// One journal line, without its line break: {"change": "file" | "part" | "totals", ...}.
std::expected<std::string, std::string> state_change_text(const StateChange& change);

}  // namespace veltrin
