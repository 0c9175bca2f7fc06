/*
 * Decides whether a saved backup can be carried on under a prefix and describes it as JSON.
 * retryable_backup_item turns down the whole backup as soon as one file to retry or resume lacks
 * what it needs, or one key lies elsewhere. The same retry rules, marked_for_retry and
 * can_retry_source, serve has_unverifiable_retry_file, which also tests where the key lies but
 * passes over interrupted files.
 */
#include "backup/retryable.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace veltrin {
namespace {

using Kind = FileUploadStatus::Kind;

// A file with an unsupported name failed for good: it is never sent again.
bool marked_for_retry(const FileUploadState& f) {
  return !f.unsupported_name && (f.status.is(Kind::failed) || f.retry_failed_upload);
}

// Something is left to send: a failed file to retry, or a file that was stopped midway.
bool has_work_left(const BackupState& state) {
  return std::ranges::any_of(state.files, [](const FileUploadState& f) {
    // marked_for_retry accepts the retry flag whatever the status, so completed files are ruled
    // out first.
    return !f.status.is(Kind::completed) && (marked_for_retry(f) || is_interrupted_file(f));
  });
}

// The retry proves each source against its recorded hash and streams it in the recorded chunks.
bool can_retry_source(const FileUploadState& f) {
  std::error_code ec;
  // The error_code form makes a path that cannot be examined count as false instead of throwing.
  return f.stream_chunk_size != 0 && !f.source_sha256.empty() &&
         std::filesystem::is_regular_file(f.absolute_path, ec);
}

}  // namespace

std::string name_from_key(std::string_view key, std::string_view prefix) {
  if (!key.starts_with(prefix)) return {};
  const std::string_view rest = key.substr(prefix.size());
  // With prefix "u/1/" the key "u/1/photos/a.jpg" gives "photos"; a key with no further "/" gives
  // all that follows the prefix.
  return std::string(rest.substr(0, rest.find('/')));
}

bool can_resume_interrupted(const FileUploadState& f) {
  return f.stream_chunk_size != 0 && (f.parts_done.empty() || !f.source_sha256.empty());
}

std::optional<RetryableFileBackup> retryable_backup_item(const std::set<std::string>& running,
                                                         std::string_view prefix,
                                                         BackupState state) {
  if (running.contains(state.task_id)) return std::nullopt;
  if (!has_work_left(state)) return std::nullopt;
  for (const FileUploadState& f : state.files) {
    if (marked_for_retry(f) && !can_retry_source(f)) return std::nullopt;
    if (is_interrupted_file(f) && !can_resume_interrupted(f)) return std::nullopt;
  }
  // has_work_left was true, so there is at least one file and front() is valid.
  const std::string& first_key = state.files.front().oss_key;
  if (!first_key.starts_with(prefix)) return std::nullopt;
  std::string name =
      state.backup_name.empty() ? name_from_key(first_key, prefix) : std::move(state.backup_name);
  // The closing "/" keeps a backup named "photos" from taking in keys under "photos2/".
  std::string backup_key = std::string(prefix) + name + "/";
  const bool all_under = std::ranges::all_of(
      state.files, [&](const FileUploadState& f) { return f.oss_key.starts_with(backup_key); });
  if (!all_under) return std::nullopt;
  // A failed file with an unsupported name is counted here too, so this can be higher than the
  // number of files a retry sends.
  const auto failed = static_cast<std::uint64_t>(std::ranges::count_if(
      state.files, [](const FileUploadState& f) { return f.status.is(Kind::failed); }));
  const auto interrupted =
      static_cast<std::uint64_t>(std::ranges::count_if(state.files, is_interrupted_file));
  return RetryableFileBackup{std::move(state.task_id),
                             std::move(name),
                             std::string(prefix),
                             std::move(backup_key),
                             failed,
                             std::move(state.retention),
                             interrupted};
}

bool has_unverifiable_retry_file(const BackupState& state, std::string_view backup_key) {
  return std::ranges::any_of(state.files, [&](const FileUploadState& f) {
    return marked_for_retry(f) && (!f.oss_key.starts_with(backup_key) || !can_retry_source(f));
  });
}

Json retryable_backup_to_json(const RetryableFileBackup& item) {
  // The "retention" key stays in the object when the backup has none, with a default-made Json as
  // its value.
  return Json{{"taskId", item.task_id},
              {"backupName", item.backup_name},
              {"storagePrefix", item.storage_prefix},
              {"backupKey", item.backup_key},
              {"failedFiles", item.failed_files},
              {"retention", item.retention ? backup_retention_to_json(*item.retention) : Json()},
              {"interruptedFiles", item.interrupted_files}};
}

Json task_id_result_to_json(std::string_view task_id) {
  return Json{{"taskId", std::string(task_id)}};
}

}  // namespace veltrin
