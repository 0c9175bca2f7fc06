#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrin {

// Record files share the file-backup state folder and are told apart by this extension alone.
inline constexpr std::string_view kDbStateExtension = "dbjson";

enum class DbBackupKind : std::uint8_t { full, copy_full, diff, log };

// "full", "copy_full", "diff" or "log": the kind's text everywhere but the start argument.
std::string_view db_backup_kind_name(DbBackupKind kind);
// "trn" for a log backup, "bak" for the others.
std::string_view db_backup_file_extension(DbBackupKind kind);
// The start argument: "copy_full", "diff"/"differential" and "log" exactly; anything else is a
// full backup.
DbBackupKind parse_db_backup_kind(std::string_view text);

// Only a failed task carries a message.
struct DbBackupStatus {
  enum class Kind : std::uint8_t { pending, dumping, uploading, completed, failed };

  Kind kind = Kind::pending;
  std::string message;

  static DbBackupStatus pending() { return {Kind::pending, {}}; }
  static DbBackupStatus dumping() { return {Kind::dumping, {}}; }
  static DbBackupStatus uploading() { return {Kind::uploading, {}}; }
  static DbBackupStatus completed() { return {Kind::completed, {}}; }
  static DbBackupStatus failed(std::string message) { return {Kind::failed, std::move(message)}; }

  bool is(Kind k) const { return kind == k; }
  friend bool operator==(const DbBackupStatus&, const DbBackupStatus&) = default;
};

// One database backup task; its file is "<task_id>.dbjson" in the state folder.
struct DbBackupState {
  std::string task_id;
  std::string source_id;
  std::string backup_name;
  std::string kind;  // the kind's name, kept as read
  std::filesystem::path bak_path;
  std::uint64_t bak_size = 0;
  std::string oss_key;
  // SQL Server compressed the file itself, so frames go up uncompressed.
  bool native_compression = false;
  std::uint32_t chunk_size = 0;
  std::array<std::uint8_t, 4> nonce_prefix{};
  std::uint32_t frames_total = 0;
  std::optional<std::string> upload_id;
  std::map<std::uint32_t, std::string> parts_done;  // part number (from 1) -> entity tag
  std::string source_sha256;                        // empty until the upload begins
  DbBackupStatus status;
  // Names the master key the recorded parts are sealed under (master_key_check), never the key
  // itself; empty in records of older versions.
  std::string key_check;

  friend bool operator==(const DbBackupState&, const DbBackupState&) = default;
};

// Something may already sit in the cloud once either is set, so the task can no longer simply be
// thrown away.
bool db_upload_started(const DbBackupState& state);

// The roaming application data folder joined with "backup_state".
std::expected<std::filesystem::path, std::string> db_state_folder();

// Creates the folder (with its parents) and replaces "<task_id>.dbjson" whole, owner-only.
// Refuses a task id that is not a plain file name and a bak_path that is not UTF-8.
std::expected<void, std::string> save_db_state(const std::filesystem::path& folder,
                                               const DbBackupState& state);
// nullopt when there is no such file or the id names no file. A file that does not read as a
// record, or whose recorded taskId is not its file name, is an error with the reason.
std::expected<std::optional<DbBackupState>, std::string> load_db_state(
    const std::filesystem::path& folder, std::string_view task_id);
// Every "*.dbjson" record of the folder that reads, in directory order; anything unreadable,
// and a missing folder, is left out silently.
std::vector<DbBackupState> list_db_states(const std::filesystem::path& folder);
// A missing file, or an id that names no file, is no error.
std::expected<void, std::string> remove_db_state(const std::filesystem::path& folder,
                                                 std::string_view task_id);

}  // namespace veltrin
