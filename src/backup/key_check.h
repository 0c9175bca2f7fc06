#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "backup/backup_state.h"

namespace veltrin {

inline constexpr std::string_view kMasterKeyChangedText =
    "主密钥已更换，无法续传用原密钥加密的备份，请重新创建备份";

// Lower-case hex of the first 16 bytes of HMAC-SHA256(master key, "veltrin/key-check/v1"): tells
// whether two keys are the same one without revealing either.
std::string master_key_check(std::span<const std::uint8_t> master_key);

// Readies a loaded task for the master key that `current_check` names, before it is resumed, so
// that no object is ever sealed under two keys. Recorded under that key: nothing changes. Recorded
// under another key: refused with kMasterKeyChangedText when a file was completed under it (the
// backup would need both keys), otherwise every file with recorded parts starts again
// (restart_file_upload). Recorded without a check (older versions): the key of its parts cannot be
// told, so files with recorded parts start again and completed files stay. Afterwards the record
// names the current key. True when the record changed and must be saved.
std::expected<bool, std::string> adopt_master_key(BackupState& state,
                                                  std::string_view current_check);

// Whether adopt_master_key refuses the task under `current_check`.
bool refuses_master_key(const BackupState& state, std::string_view current_check);

}  // namespace veltrin
