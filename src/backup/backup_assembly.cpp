/*
 * Turns the paths a user picked into a backup task. scan_backup_paths walks them into a flat list
 * of files, find_object_key_clash looks for two files that would share one storage key, and
 * build_file_upload_states gives each file its key, chunk size and nonce prefix. A failure while
 * scanning ends the whole scan, but a name that cannot be stored only marks its own file as
 * failed. build_backup_task wraps the states in a new BackupState and, like a resumed backup,
 * passes it to restore_backup_task.
 */
#include "backup/backup_assembly.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <utility>

#include "backup/key_check.h"
#include "crypto/file_encryption.h"
#include "crypto/stream_format.h"
#include "util/echo.h"
#include "util/file_io.h"
#include "util/random.h"
#include "util/system_reason.h"
#include "util/text.h"

namespace veltrin {
namespace {

constexpr std::string_view kPathMissing = "路径不存在或不可访问: ";
constexpr std::string_view kChosenPath = "无法访问路径";

// Closes the folder on every way out of walk, including the early error returns.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Identity of a folder on the current walk path: a bind mount can still lead back into a parent
// even though links are never followed.
using FolderId = std::pair<dev_t, ino_t>;

// What could not be done, why, and where: "无法读取文件夹（没有访问权限）: /data/secret".
std::unexpected<ScanError> system_error(std::string_view step, const std::filesystem::path& path,
                                        int err) {
  // The error number comes in as a value, so the calls made while formatting cannot change it.
  return std::unexpected(
      ScanError{ScanError::Kind::system,
                fmt::format("{}（{}）: {}", step, system_reason(err), echo_path(path))});
}

constexpr std::string_view kListFolder = "无法读取文件夹";
constexpr std::string_view kReadEntry = "无法读取文件信息";
constexpr std::string_view kFollowLink = "无法读取链接指向的文件";

// Folds A to Z only and ignores the locale; bytes of non-ASCII letters must match exactly.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Hidden names and the extensions enc and tmp, in any case, are left out. Only the last dot
// counts: "photo.ENC" is skipped, "a.tmp.txt" and "README" are kept. It is asked for files and
// links met during a walk, not for folders or for a file the user chose directly.
bool is_skipped_name(std::string_view name) {
  if (name.starts_with('.')) return true;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot + 1);
  return equals_ascii_nocase(ext, "enc") || equals_ascii_nocase(ext, "tmp");
}

// An empty prefix adds no slash, so paths at the top of a scan do not begin with one.
std::string join_relative(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "/" + name;
}

// Gives the folder's path below the root with "/" between levels: root "/data" and folder
// "/data/a/b/" give "a/b". The empty last part from a trailing slash and the "." of equal paths
// are dropped. Purely textual; the disk is not read.
std::string relative_prefix(const std::filesystem::path& root,
                            const std::filesystem::path& folder) {
  std::string prefix;
  for (const auto& part : folder.lexically_relative(root)) {
    if (part.empty() || part == ".") continue;
    prefix = join_relative(prefix, part.native());
  }
  return prefix;
}

std::expected<void, ScanError> walk(const std::filesystem::path& folder, const std::string& prefix,
                                    std::vector<FolderId>& ancestors,
                                    std::vector<ScannedFile>& found);

// A non-folder entry: skipped by name, or its size read through any link.
std::expected<void, ScanError> take_file(const std::filesystem::path& path, const std::string& name,
                                         const std::string& prefix, bool is_link,
                                         std::vector<ScannedFile>& found) {
  // Tested before stat, so a broken link with a skipped name does not end the scan. A broken link
  // with any other name does.
  if (is_skipped_name(name)) return {};
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) {
    return system_error(is_link ? kFollowLink : kReadEntry, path, errno);
  }
  // A link to a folder lands here and is left out: links are never walked into.
  if (!S_ISREG(target.st_mode)) return {};
  // For a link this is the target's size, stored under the link's own path and name.
  found.push_back({path, join_relative(prefix, name), static_cast<std::uint64_t>(target.st_size)});
  return {};
}

// Sorts one folder entry by its own type, without following a link: folders go back into walk,
// regular files and links go to take_file, and pipes, sockets and devices are ignored.
std::expected<void, ScanError> take_entry(int dir_fd, const std::filesystem::path& folder,
                                          const char* raw_name, const std::string& prefix,
                                          std::vector<FolderId>& ancestors,
                                          std::vector<ScannedFile>& found) {
  const std::filesystem::path path = folder / raw_name;
  struct stat own {};
  if (::fstatat(dir_fd, raw_name, &own, AT_SYMLINK_NOFOLLOW) != 0) {
    return system_error(kReadEntry, path, errno);
  }
  // The name's own bytes: one that is not UTF-8 is told apart when its record is built.
  const std::string name = raw_name;
  if (S_ISDIR(own.st_mode)) {
    const FolderId id{own.st_dev, own.st_ino};
    // Met again below itself, the folder is passed over without an error; otherwise the walk would
    // not end.
    if (std::ranges::find(ancestors, id) != ancestors.end()) return {};
    ancestors.push_back(id);
    auto walked = walk(path, join_relative(prefix, name), ancestors, found);
    // Removed once the subtree is done, so the list holds only the folders above the current
    // entry. A folder reachable by two separate branches is thus walked in both.
    ancestors.pop_back();
    return walked;
  }
  if (!S_ISREG(own.st_mode) && !S_ISLNK(own.st_mode)) return {};
  return take_file(path, name, prefix, S_ISLNK(own.st_mode), found);
}

// Adds the files below the folder to found, depth first and in the order the system lists them.
// The first error stops it and is passed up through all levels; files found before it stay in the
// list. One folder handle stays open per level.
std::expected<void, ScanError> walk(const std::filesystem::path& folder, const std::string& prefix,
                                    std::vector<FolderId>& ancestors,
                                    std::vector<ScannedFile>& found) {
  DirHandle dir(::opendir(folder.c_str()));
  if (!dir) return system_error(kListFolder, folder, errno);
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return system_error(kListFolder, folder, errno);
      return {};
    }
    const std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    auto taken = take_entry(::dirfd(dir.get()), folder, entry->d_name, prefix, ancestors, found);
    if (!taken) return taken;
  }
}

// A directly chosen file is stored under its bare name: "/home/a/report.txt" becomes "report.txt".
std::string chosen_file_name(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return "unknown";
  return path_to_string(name);
}

// Finds ASCII controls, DEL and the two-byte controls above them. C2 85 is found, while C2 A0, a
// no-break space, passes.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Past about 38.6 TB no whole-MiB chunk fits 32 bits; such a file keeps 0, which the upload
// refuses for that file alone.
std::uint32_t chunk_size_of(std::uint64_t size) {
  const auto chunk = chunk_size_for(size);
  return chunk ? static_cast<std::uint32_t>(*chunk) : 0;
}

// The text with "?" for every byte that is not part of valid UTF-8.
std::string question_marked(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t valid = first_invalid_utf8(text).value_or(text.size());
    out.append(text.substr(0, valid));
    if (valid == text.size()) break;
    out.push_back('?');
    text.remove_prefix(valid + 1);
  }
  return out;
}

// Both paths are tested: a folder above the scan root can have a malformed name even when the
// relative path is fine.
bool has_utf8_names(const ScannedFile& file) {
  return !first_invalid_utf8(file.absolute_path) && !first_invalid_utf8(file.relative_path);
}

// Such a name cannot stand in an object key or in the record, so the file fails alone, before
// anything is sent; the record only keeps the name in a form that can be shown.
void mark_unsupported_name(FileUploadState& state, const ScannedFile& file,
                           std::string_view backup_name, std::string_view prefix) {
  const std::string shown = question_marked(file.absolute_path);
  state.relative_path = question_marked(file.relative_path);
  state.absolute_path = shown;
  // Built again from the replaced path, because the key made earlier still holds the malformed
  // bytes.
  state.oss_key = backup_object_key(prefix, backup_name, state.relative_path);
  state.status = FileUploadStatus::failed(std::string(kNameNotUtf8Text) + echo_text(shown));
  state.unsupported_name = true;
}

// Retrying cannot shorten the key, so the file fails alone and for good, before any request: the
// service would refuse it, or the address would be too long to be sent at all.
void mark_key_too_long(FileUploadState& state, std::string text) {
  state.status = FileUploadStatus::failed(std::move(text));
  // Shares the flag with malformed names; the status text tells the two apart.
  state.unsupported_name = true;
}

// Stops at the largest 64-bit value instead of wrapping round: with 10 left to the limit, a file
// of 25 adds just 10.
std::uint64_t total_size(std::span<const ScannedFile> files) {
  std::uint64_t total = 0;
  for (const ScannedFile& file : files) {
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - total;
    total += std::min(file.size, room);
  }
  return total;
}

}  // namespace

// Returns the message for the user, or nothing when the key fits; a key exactly at the limit
// passes. Bytes are counted, not characters, so a Chinese character usually takes three.
std::optional<std::string> object_key_too_long(std::string_view key) {
  if (key.size() <= kMaxObjectKeyBytes) return std::nullopt;
  return fmt::format(
      "文件路径过长：备份后的存储路径为 {} 字节，云存储最多接受 {} "
      "字节，请缩短文件夹或文件名后再备份",
      key.size(), kMaxObjectKeyBytes);
}

// Returns the trimmed name, which is the one to use from then on. Length is checked in bytes after
// trimming, so surrounding blanks do not count, and a name of blanks alone is refused as empty.
std::expected<std::string, std::string> validate_backup_name(std::string_view name) {
  const std::string_view trimmed = trim_unicode_whitespace(name);
  if (trimmed.empty()) return std::unexpected(std::string("备份名称不能为空"));
  if (trimmed.size() > kMaxBackupNameBytes) return std::unexpected(std::string("备份名称过长"));
  if (trimmed.find_first_of("/\\") != std::string_view::npos) {
    return std::unexpected(std::string("备份名称不能包含路径分隔符"));
  }
  // The name is a level of every object key: "." and ".." would read as relative steps.
  if (trimmed == "." || trimmed == ".." || has_control_character(trimmed)) {
    return std::unexpected(std::string("备份名称无效"));
  }
  return std::string(trimmed);
}

// Keeps the order of the chosen paths and does not remove duplicates: a file picked twice is
// listed twice. No paths give an empty list.
std::expected<std::vector<ScannedFile>, ScanError> scan_backup_paths(
    std::span<const std::string> paths) {
  std::vector<ScannedFile> found;
  for (const std::string& text : paths) {
    const std::filesystem::path path(text);
    struct stat info {};
    const bool readable = ::stat(path.c_str(), &info) == 0;
    // Saved at once, before another call can overwrite errno.
    const int err = readable ? 0 : errno;
    if (readable && S_ISREG(info.st_mode)) {
      found.push_back({path, chosen_file_name(path), static_cast<std::uint64_t>(info.st_size)});
    } else if (readable && S_ISDIR(info.st_mode)) {
      // The chosen folder itself may be a link; the user picked it, so it is walked.
      auto walked = walk_backup_folder(path, path, found);
      if (!walked) return std::unexpected(std::move(walked.error()));
    } else if (readable || err == ENOENT || err == ENOTDIR) {
      return std::unexpected(
          ScanError{ScanError::Kind::not_found, std::string(kPathMissing) + echo_text(text)});
    } else {
      return system_error(kChosenPath, path, err);
    }
  }
  return found;
}

// Walks one folder but names its files relative to root, so a subfolder can be scanned alone and
// still give the same relative paths as a scan of the whole root.
std::expected<void, ScanError> walk_backup_folder(const std::filesystem::path& root,
                                                  const std::filesystem::path& folder,
                                                  std::vector<ScannedFile>& found) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return system_error(kListFolder, folder, errno);
  // The starting folder goes in first, so a mount leading back to it is recognised too.
  std::vector<FolderId> ancestors{{info.st_dev, info.st_ino}};
  const std::string prefix = folder == root ? std::string() : relative_prefix(root, folder);
  return walk(folder, prefix, ancestors, found);
}

std::string backup_object_key(std::string_view prefix, std::string_view backup_name,
                              std::string_view relative_path) {
  std::string key;
  // The 5 is for the slash and ".enc".
  key.reserve(prefix.size() + backup_name.size() + relative_path.size() + 5);
  // No slash is put after the prefix, so it must bring its own: "p/", "daily" and "a/b.txt" give
  // "p/daily/a/b.txt.enc".
  key.append(prefix).append(backup_name).append("/").append(relative_path).append(".enc");
  return key;
}

// Within one backup the prefix and name are the same for each key, so a clash means two equal
// relative paths. The error names the later of the two files.
std::expected<void, std::string> find_object_key_clash(std::span<const ScannedFile> files,
                                                       std::string_view backup_name,
                                                       std::string_view prefix) {
  std::map<std::string, std::size_t, std::less<>> seen;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto [at, fresh] =
        seen.try_emplace(backup_object_key(prefix, backup_name, files[i].relative_path), i);
    if (!fresh) {
      return std::unexpected("备份路径重复: " + echo_text(path_to_string(files[i].absolute_path)));
    }
  }
  return {};
}

// Gives one state per file, in the order of the input. Files that cannot be uploaded stay in the
// list as failed, so they are still shown.
std::vector<FileUploadState> build_file_upload_states(std::span<const ScannedFile> files,
                                                      std::string_view backup_name,
                                                      std::string_view prefix) {
  std::vector<FileUploadState> states;
  states.reserve(files.size());
  for (const ScannedFile& file : files) {
    FileUploadState state;
    state.relative_path = file.relative_path;
    state.absolute_path = file.absolute_path;
    state.original_size = file.size;
    state.oss_key = backup_object_key(prefix, backup_name, file.relative_path);
    state.status = FileUploadStatus::pending();
    state.stream_chunk_size = chunk_size_of(file.size);
    // Drawn separately for each file, so that files do not share a nonce prefix by design.
    random_fill(state.nonce_prefix);
    state.stream_key_version = 1;
    if (!has_utf8_names(file)) mark_unsupported_name(state, file, backup_name, prefix);
    // Checked after the name, on the key that is finally stored. When both faults apply, the text
    // about length replaces the one about the name.
    if (auto too_long = object_key_too_long(state.oss_key)) {
      mark_key_too_long(state, std::move(*too_long));
    }
    states.push_back(std::move(state));
  }
  return states;
}

std::shared_ptr<BackupTask> build_backup_task(
    std::string task_id, std::string backup_name, std::shared_ptr<const OssClient> client,
    SecretBytes master_key, std::filesystem::path state_folder, std::vector<ScannedFile> files,
    std::optional<BackupRetention> retention, std::shared_ptr<std::atomic<bool>> cancel_flag) {
  BackupState state;
  // The files are processed first, while backup_name and client still hold their values; both are
  // moved away further down. The client must not be null.
  state.files = build_file_upload_states(files, backup_name, client->prefix());
  state.total_bytes = total_size(files);
  state.task_id = std::move(task_id);
  state.backup_name = std::move(backup_name);
  state.retention = std::move(retention);
  // Computed before the key is moved into the task, and kept in the state beside the files.
  state.key_check = master_key_check(master_key.span());
  return restore_backup_task(std::move(state), std::move(client), std::move(master_key),
                             std::move(state_folder), std::move(cancel_flag));
}

// Takes the state as it is: keys, nonce prefixes and statuses are not worked out again. A caller
// that keeps its copy of cancel_flag shares the flag with the task.
std::shared_ptr<BackupTask> restore_backup_task(BackupState state,
                                                std::shared_ptr<const OssClient> client,
                                                SecretBytes master_key,
                                                std::filesystem::path state_folder,
                                                std::shared_ptr<std::atomic<bool>> cancel_flag) {
  return std::make_shared<BackupTask>(std::move(client), std::move(state_folder), std::move(state),
                                      std::move(master_key), std::move(cancel_flag));
}

}  // namespace veltrin
