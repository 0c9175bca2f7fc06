/*
 * Tells whether a loaded backup may go on under the master key now in use. master_key_check turns
 * a key into a short text, which adopt_master_key compares with the one in the state. On a
 * mismatch it either refuses or restarts the partly uploaded files and records the new check.
 */
#include "backup/key_check.h"

#include <algorithm>

#include "crypto/digest.h"
#include "util/encoding.h"

namespace veltrin {
namespace {

constexpr std::string_view kKeyCheckLabel = "veltrin/key-check/v1";
constexpr std::size_t kKeyCheckBytes = 16;

bool has_completed_file(const BackupState& state) {
  return std::ranges::any_of(state.files, [](const FileUploadState& file) {
    return file.status.is(FileUploadStatus::Kind::completed);
  });
}

}  // namespace

std::string master_key_check(std::span<const std::uint8_t> master_key) {
  const Sha256Digest mac = hmac_sha256(
      master_key, std::span(reinterpret_cast<const std::uint8_t*>(kKeyCheckLabel.data()),
                            kKeyCheckLabel.size()));
  return hex_encode(std::span(mac).first(kKeyCheckBytes));
}

// An empty recorded check is never refused, even with completed files.
bool refuses_master_key(const BackupState& state, std::string_view current_check) {
  return !state.key_check.empty() && state.key_check != current_check && has_completed_file(state);
}

std::expected<bool, std::string> adopt_master_key(BackupState& state,
                                                  std::string_view current_check) {
  if (state.key_check == current_check) return false;
  if (refuses_master_key(state, current_check)) {
    return std::unexpected(std::string(kMasterKeyChangedText));
  }
  // Reached only when nothing was refused, so a refused state stays as it was loaded.
  for (std::size_t i = 0; i < state.files.size(); ++i) {
    const FileUploadState& file = state.files[i];
    if (!file.status.is(FileUploadStatus::Kind::completed) && !file.parts_done.empty()) {
      restart_file_upload(state, i);
    }
  }
  state.key_check = std::string(current_check);
  return true;
}

}  // namespace veltrin
