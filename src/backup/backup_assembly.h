#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_state.h"
#include "backup/backup_task.h"
#include "oss/oss_client.h"
#include "util/secret_bytes.h"

namespace veltrin {

// One file found by the scan.
struct ScannedFile {
  // As the caller passed it, or the folder joined with the entry's name; never made canonical.
  // Text, not a path object, which would keep every component besides.
  std::string absolute_path;
  // The name it is backed up under: "/" between folder levels, the names' bytes as they are
  // (not necessarily UTF-8). On Linux "\" is an ordinary character of a file name, so it stays
  // as it is here and in the object key.
  std::string relative_path;
  std::uint64_t size = 0;

  friend bool operator==(const ScannedFile&, const ScannedFile&) = default;
};

struct ScanError {
  enum class Kind : std::uint8_t { not_found, system };

  Kind kind = Kind::system;
  // "路径不存在或不可访问: <path>" for a chosen path that is not there, else what could not be
  // done, the system's reason and the path: "无法读取文件夹（没有访问权限）: <path>". Paths are
  // cut to kEchoChars characters.
  std::string text;
};

inline constexpr std::size_t kMaxBackupNameBytes = 200;
// The storage service accepts object keys of 1 to 1023 bytes.
inline constexpr std::size_t kMaxObjectKeyBytes = 1023;
// Followed by the path with "?" for each byte that is not UTF-8.
inline constexpr std::string_view kNameNotUtf8Text = "文件名不是有效的 UTF-8 编码，无法备份: ";

// Why `key` cannot be stored ("文件路径过长…"), or nothing when the storage accepts its length.
std::optional<std::string> object_key_too_long(std::string_view key);

// The name without surrounding Unicode white space, or the reason it is refused:
// "备份名称不能为空", "备份名称过长" (over 200 bytes), "备份名称不能包含路径分隔符", or
// "备份名称无效" for "." and ".." and for a name holding control characters.
std::expected<std::string, std::string> validate_backup_name(std::string_view name);

// Expands the chosen paths, in order, into the files to back up. A chosen file is taken whatever
// its name; a chosen folder (a link to one included) is walked. The first failure ends the scan.
// An empty result is no failure.
std::expected<std::vector<ScannedFile>, ScanError> scan_backup_paths(
    std::span<const std::string> paths);

// Appends the files under `folder`, depth first, entries in the order the system lists them,
// with relative paths taken from `root`. Skipped: names beginning with "." and names ending in
// ".enc" or ".tmp" in any case (folders are entered whatever their name). Links to folders are
// never entered, so a walk can neither loop nor leave the chosen tree; a link to a file is backed
// up like the file (its size read through the link), and a broken link ends the walk. Sockets,
// pipes and devices are left out.
std::expected<void, ScanError> walk_backup_folder(const std::filesystem::path& root,
                                                  const std::filesystem::path& folder,
                                                  std::vector<ScannedFile>& found);

// prefix + name + "/" + relative path + ".enc"; nothing is put between prefix and name.
std::string backup_object_key(std::string_view prefix, std::string_view backup_name,
                              std::string_view relative_path);

// "备份路径重复: <path>" naming the later of two files that would be stored under one key.
std::expected<void, std::string> find_object_key_clash(std::span<const ScannedFile> files,
                                                       std::string_view backup_name,
                                                       std::string_view prefix);

// The first upload record of each file, in order, each with its own random nonce prefix. A file
// whose path is not UTF-8, or whose object key is longer than the storage accepts, is Failed from
// the start (kNameNotUtf8Text, "文件路径过长…") and marked `unsupported_name`, so nothing of it
// is ever sent.
std::vector<FileUploadState> build_file_upload_states(std::span<const ScannedFile> files,
                                                      std::string_view backup_name,
                                                      std::string_view prefix);

// A new task around a fresh state: keys under the client's prefix, nothing uploaded yet, the
// check of `master_key` recorded.
std::shared_ptr<BackupTask> build_backup_task(
    std::string task_id, std::string backup_name, std::shared_ptr<const OssClient> client,
    SecretBytes master_key, std::filesystem::path state_folder, std::vector<ScannedFile> files,
    std::optional<BackupRetention> retention,
    std::shared_ptr<std::atomic<bool>> cancel_flag = nullptr);

// The same assembly around a state loaded from disk, taken unchanged.
std::shared_ptr<BackupTask> restore_backup_task(
    BackupState state, std::shared_ptr<const OssClient> client, SecretBytes master_key,
    std::filesystem::path state_folder, std::shared_ptr<std::atomic<bool>> cancel_flag = nullptr);

}  // namespace veltrin
