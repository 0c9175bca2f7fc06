/*
 * Checks task ids, converts the retention tag to and from JSON, and changes or counts the file
 * entries of a backup record in memory; saving is left to the caller. reset_failed_files picks the
 * files to retry and has restart_file_upload move an open upload to the abandoned list before the
 * entry goes back to pending. The retry flag it sets keeps such a file out of is_interrupted_file,
 * so no file is both a retry and an interrupted one.
 */
#include "backup/backup_state.h"

#include <algorithm>
#include <array>

#include "util/json.h"

namespace veltrin {

bool is_plain_task_id(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because a plain char may be signed: UTF-8 bytes from 0x80 up would then compare
    // below 0x20 and refuse allowed names.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F) return false;
    // The C1 controls U+0080..U+009F: C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size() &&
        (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80) {
      return false;
    }
  }
  return true;
}

Json backup_retention_to_json(const BackupRetention& retention) {
  Json out = Json::object();
  out["installationId"] = retention.installation_id;
  out["group"] = retention.group;
  return out;
}

std::expected<BackupRetention, std::string> read_backup_retention(const Json& value) {
  BackupRetention retention;
  // Paired with `names` by index, so both lists must keep the same order.
  std::array<std::string*, 2> targets = {&retention.installation_id, &retention.group};
  constexpr std::array<std::string_view, 2> names = {"installationId", "group"};
  auto read =
      read_json_record(value, "BackupRetention", names, names.size(),
                       [&](std::size_t i, const Json& field) -> std::expected<void, std::string> {
                         if (!field.is_string()) {
                           return std::unexpected(invalid_type_text(field, "a string"));
                         }
                         *targets[i] = field.get<std::string>();
                         return {};
                       });
  if (!read) return std::unexpected(read.error());
  return retention;
}

std::size_t reset_failed_files(BackupState& state) {
  std::size_t reset = 0;
  for (std::size_t i = 0; i < state.files.size(); ++i) {
    FileUploadState& file = state.files[i];
    if (file.status.is(FileUploadStatus::Kind::completed) || file.unsupported_name) continue;
    // An interrupted file is left as it is, with its upload and recorded parts.
    if (!file.status.is(FileUploadStatus::Kind::failed) && !file.retry_failed_upload) continue;
    restart_file_upload(state, i);
    file.status = FileUploadStatus::pending();
    file.parts_total = 0;
    file.encrypted_size = 0;
    file.retry_failed_upload = true;
    ++reset;
  }
  return reset;
}

void restart_file_upload(BackupState& state, std::size_t index) {
  FileUploadState& file = state.files[index];
  if (file.upload_id) {
    state.abandoned_uploads.push_back({file.oss_key, std::move(*file.upload_id)});
    // A moved-from optional still holds a value; without the reset the next restart would list an
    // empty id as abandoned.
    file.upload_id.reset();
  }
  file.parts_done.clear();
}

bool is_interrupted_file(const FileUploadState& file) {
  return !file.status.is(FileUploadStatus::Kind::completed) &&
         !file.status.is(FileUploadStatus::Kind::failed) && !file.retry_failed_upload;
}

std::size_t count_completed_files(const BackupState& state) {
  return static_cast<std::size_t>(std::ranges::count_if(state.files, [](const FileUploadState& f) {
    return f.status.is(FileUploadStatus::Kind::completed);
  }));
}

std::uint32_t sum_parts_total(const BackupState& state) {
  std::uint32_t sum = 0;
  for (const FileUploadState& file : state.files)
    sum += file.parts_total;
  return sum;
}

}  // namespace veltrin
