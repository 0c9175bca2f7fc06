#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/part_tags.h"
#include "util/json.h"

namespace veltrin {

// Where one file of a file-backup task stands. Only a failed file carries a message (the error
// of its last attempt); the other kinds keep it empty.
struct FileUploadStatus {
  enum class Kind : std::uint8_t { pending, encrypting, uploading, completed, failed };

  Kind kind = Kind::pending;
  std::string message;

  static FileUploadStatus pending() { return {Kind::pending, {}}; }
  static FileUploadStatus encrypting() { return {Kind::encrypting, {}}; }
  static FileUploadStatus uploading() { return {Kind::uploading, {}}; }
  static FileUploadStatus completed() { return {Kind::completed, {}}; }
  static FileUploadStatus failed(std::string message) { return {Kind::failed, std::move(message)}; }

  bool is(Kind k) const { return kind == k; }
  friend bool operator==(const FileUploadStatus&, const FileUploadStatus&) = default;
};

// The retention tag the page passes with a backup. Stored as {"installationId", "group"}.
struct BackupRetention {
  std::string installation_id;
  std::string group;

  friend bool operator==(const BackupRetention&, const BackupRetention&) = default;
};

struct FileUploadState {
  std::string relative_path;  // "/"-separated
  // The path's bytes as the system names it. Kept as text: a path object keeps every component
  // besides, which for a task of 100,000 files is 40 MB.
  std::string absolute_path;
  std::uint64_t original_size = 0;
  std::uint64_t encrypted_size = 0;
  std::string oss_key;
  std::string checksum;  // hex SHA-256 of the uploaded stream once completed
  FileUploadStatus status;
  std::optional<std::string> upload_id;
  std::uint32_t parts_total = 0;
  PartTags parts_done;  // part number (from 1) -> entity tag
  std::uint32_t stream_chunk_size = 0;
  std::array<std::uint8_t, 4> nonce_prefix{};
  std::uint8_t stream_key_version = 0;  // 1: per-file key; anything else: the master key
  std::string source_sha256;
  bool retry_failed_upload = false;
  // The file's name is not UTF-8: it failed for good at the start and is never sent. Its paths
  // and key hold the name with "?" for each invalid byte, so they must never be opened.
  bool unsupported_name = false;

  friend bool operator==(const FileUploadState&, const FileUploadState&) = default;
};

// A multipart upload by its object key and id.
struct OpenUpload {
  std::string oss_key;
  std::string upload_id;

  friend bool operator==(const OpenUpload&, const OpenUpload&) = default;
};

// One file-backup task; its checkpoint file is "<task_id>.json" in the state folder.
struct BackupState {
  std::string task_id;
  std::string backup_name;
  std::optional<BackupRetention> retention;
  std::vector<FileUploadState> files;
  std::uint64_t total_bytes = 0;
  std::uint64_t uploaded_bytes = 0;
  // Names the master key that the recorded parts are sealed under (master_key_check), never the
  // key itself; empty in records of older versions.
  std::string key_check;
  // Earlier uploads of files that start again from scratch, kept until their abort has gone
  // through, so that no reserved capacity is forgotten.
  std::vector<OpenUpload> abandoned_uploads;

  friend bool operator==(const BackupState&, const BackupState&) = default;
};

// True for a single plain file-name component: not empty, not "." or "..", and without "/",
// "\", ":" or control characters. Task ids are UUIDs; anything else must never name a file.
bool is_plain_task_id(std::string_view text);

Json backup_retention_to_json(const BackupRetention& retention);
// Reads a retention argument given by the page: the object form (other keys ignored) or an
// array of the two values. Failure texts are the reader's ("missing field `group`", ...).
std::expected<BackupRetention, std::string> read_backup_retention(const Json& value);

// Puts failed files, and unfinished files already marked as retries, back to pending for a new
// attempt; returns how many. Their earlier uploads move to `abandoned_uploads`; files with an
// unsupported name stay failed. The caller saves the record.
std::size_t reset_failed_files(BackupState& state);
// Drops what file `index` has sent so far: its upload (moved to `abandoned_uploads`) and its
// recorded parts; its status and source hash stay. The next attempt opens a new upload.
void restart_file_upload(BackupState& state, std::size_t index);
// Stopped midway rather than failed: not completed, not failed, not marked for retry.
bool is_interrupted_file(const FileUploadState& file);
std::size_t count_completed_files(const BackupState& state);
// Wraps like the unsigned 32-bit counter it feeds.
std::uint32_t sum_parts_total(const BackupState& state);

}  // namespace veltrin
