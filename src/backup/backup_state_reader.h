#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "backup/backup_state.h"
#include "backup/state_change.h"

namespace veltrin {

// A record file's text as a strict reader takes it: unknown keys skipped, a known key at most
// once, records also as arrays of their values. Faults read "<reason> at line L column C";
// text that is not UTF-8 "stream did not contain valid UTF-8".
std::expected<BackupState, std::string> parse_state(std::string_view text);

// One line of a journal: a change in the form state_change_text gives it.
std::expected<StateChange, std::string> parse_state_change(std::string_view line);

}  // namespace veltrin
