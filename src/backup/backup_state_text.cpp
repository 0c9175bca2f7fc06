/*
 * Turns a backup state and its changes into JSON text. Full records and journal changes share the
 * same helpers, so a file entry or a list of open uploads has one form in both. The full record
 * goes out through a piece writer, its file entries made on demand, while a change comes back as
 * one string. An absolute path that is not UTF-8 stops either with an error, and a separate check
 * finds such paths without producing text.
 */
#include "backup/backup_state_text.h"

#include <variant>

#include "util/json.h"
#include "util/json_stream.h"
#include "util/text.h"

namespace veltrin {
namespace {

bool is_valid_utf8(std::string_view text) {
  return !first_invalid_utf8(text).has_value();
}

// A failed status carries its message, as in {"Failed": "timeout"}; the others are a bare string
// such as "Pending". The kind is the index into kFileStatusNames, so a new kind needs its name at
// the same position.
Json status_to_json(const FileUploadStatus& status) {
  const std::string_view name = kFileStatusNames[static_cast<std::size_t>(status.kind)];
  if (status.kind != FileUploadStatus::Kind::failed) return Json(name);
  Json failed = Json::object();
  failed[std::string(name)] = status.message;
  return failed;
}

constexpr std::string_view kPathNotUtf8 = "path contains invalid UTF-8 characters";

std::expected<Json, std::string> file_to_json(const FileUploadState& file) {
  const std::string& path = file.absolute_path;
  if (!is_valid_utf8(path)) return std::unexpected(std::string(kPathNotUtf8));
  Json parts = Json::object();
  // JSON keys are strings, so part 3 with tag "abc" is stored as {"3": "abc"}.
  for (const auto& [number, tag] : file.parts_done)
    parts[std::to_string(number)] = tag;
  Json nonce = Json::array();
  for (const std::uint8_t byte : file.nonce_prefix)
    nonce.push_back(static_cast<unsigned>(byte));

  Json out = Json::object();
  out["relative_path"] = file.relative_path;
  out["absolute_path"] = path;
  out["original_size"] = file.original_size;
  out["encrypted_size"] = file.encrypted_size;
  out["oss_key"] = file.oss_key;
  out["checksum"] = file.checksum;
  out["status"] = status_to_json(file.status);
  // Without an upload id the key stays, holding null.
  out["upload_id"] = file.upload_id ? Json(*file.upload_id) : Json(nullptr);
  out["parts_total"] = file.parts_total;
  out["parts_done"] = std::move(parts);
  out["stream_chunk_size"] = file.stream_chunk_size;
  out["nonce_prefix"] = std::move(nonce);
  out["stream_key_version"] = static_cast<unsigned>(file.stream_key_version);
  out["source_sha256"] = file.source_sha256;
  out["retry_failed_upload"] = file.retry_failed_upload;
  out["unsupported_name"] = file.unsupported_name;
  return out;
}

Json open_uploads_to_json(const std::vector<OpenUpload>& uploads) {
  Json out = Json::array();
  for (const OpenUpload& upload : uploads)
    out.push_back(Json{{"oss_key", upload.oss_key}, {"upload_id", upload.upload_id}});
  return out;
}

}  // namespace

std::expected<void, std::string> write_state_text(const BackupState& state,
                                                  const PieceWriter& write) {
  Json out = Json::object();
  out["task_id"] = state.task_id;
  out["backup_name"] = state.backup_name;
  out["retention"] = state.retention ? backup_retention_to_json(*state.retention) : Json(nullptr);
  // Holds the place of the list only; the entries come from the callback below, so the JSON of all
  // files is not held at once.
  out["files"] = Json::array();
  out["total_bytes"] = state.total_bytes;
  out["uploaded_bytes"] = state.uploaded_bytes;
  out["key_check"] = state.key_check;
  out["abandoned_uploads"] = open_uploads_to_json(state.abandoned_uploads);
  // Paths are checked as entries are made, so a bad one late in the list can fail after earlier
  // pieces went out.
  return write_pretty_with_list(
      out, "files", state.files.size(), [&](std::size_t i) { return file_to_json(state.files[i]); },
      write);
}

// Must apply the same path test as file_to_json, or a state passing here could still fail while
// being written.
std::expected<void, std::string> check_state_text(const BackupState& state) {
  for (const FileUploadState& file : state.files) {
    if (!is_valid_utf8(file.absolute_path)) return std::unexpected(std::string(kPathNotUtf8));
  }
  return {};
}

std::expected<std::string, std::string> state_change_text(const StateChange& change) {
  Json out = Json::object();
  if (const auto* file = std::get_if<FileRecordChange>(&change)) {
    // The only branch that can return an error, since it alone writes a path.
    auto record = file_to_json(file->record);
    if (!record) return std::unexpected(record.error());
    out["change"] = "file";
    out["file"] = file->index;
    out["record"] = std::move(*record);
  } else if (const auto* part = std::get_if<PartChange>(&change)) {
    out["change"] = "part";
    out["file"] = part->index;
    out["part"] = part->part_number;
    out["etag"] = part->etag;
  } else {
    // Relies on there being just three kinds of change: a fourth would land here and make std::get
    // throw.
    const auto& totals = std::get<TotalsChange>(change);
    out["change"] = "totals";
    out["uploaded_bytes"] = totals.uploaded_bytes;
    out["abandoned_uploads"] = open_uploads_to_json(totals.abandoned_uploads);
  }
  return dump_json(out);
}

}  // namespace veltrin
