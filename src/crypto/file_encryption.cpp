/*
 * Encrypts and decrypts whole files as single sealed blobs, one file at a time or a folder at
 * once. The validate and collect functions turn a caller's text into canonical paths and check
 * them before any content is read. encrypt_one_file and decrypt_one_file then read the file into
 * memory, seal or open it, and write the result atomically. The folder run builds on
 * encrypt_one_file: each output is first written under a staged name, and StagedOutputs holds
 * these names until commit renames them or discard removes them.
 */
#include "crypto/file_encryption.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "crypto/digest.h"
#include "util/atomic_file.h"
#include "util/echo.h"
#include "util/encoding.h"
#include "util/file_io.h"
#include "util/logging.h"
#include "util/random.h"
#include "util/temporary_folders.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;

const log::Logger kLog{"veltrin_lib::file_crypto"};

// New files get the user's usual permissions (0666 less the umask), as any other program's would.
constexpr mode_t kOutputMode = 0666;

std::string system_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// A path as an error text repeats it: readable, and never longer than a recognisable prefix.
std::string shown_path(const fs::path& path) {
  return echo_text(path_to_string(path));
}

std::string with_reason(std::string_view what, const fs::path& path, std::string_view reason) {
  return std::string(what) + shown_path(path) + " (" + std::string(reason) + ")";
}

// With follow_links false a symbolic link itself is described, so a link to a folder is not
// S_ISDIR; with true its target is, and a dangling link becomes an error.
std::expected<struct stat, std::string> stat_path(const fs::path& path, bool follow_links) {
  struct stat st {};
  const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return std::unexpected(system_text(errno));
  return st;
}

bool is_folder_no_follow(const fs::path& path) {
  const auto st = stat_path(path, false);
  return st && S_ISDIR(st->st_mode);
}

// At most `cap` + 1 bytes: enough to notice a file that grew past the limit without reading all
// of it.
std::expected<std::vector<std::uint8_t>, std::string> read_at_most(const fs::path& path,
                                                                   std::uint64_t cap) {
  // O_NONBLOCK keeps a source swapped for a FIFO from hanging the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::unexpected(system_text(errno));
  struct stat st {};
  // Examines the open descriptor rather than the path, so type and size belong to the very file
  // that is read below, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(system_text(EINVAL));

  // The one byte past `cap` lets callers tell a file of exactly the limit from a longer one, by
  // comparing the result's size with the same cap.
  const std::uint64_t wanted = cap + 1;
  // One spare byte beyond the reported size lets end of file be seen without growing the buffer: a
  // 10 byte file gets 11 bytes, the first read normally fills 10 and the next, asking for 1,
  // returns 0. It also keeps the buffer non-empty for a size of 0, so the doubling below makes
  // progress.
  std::vector<std::uint8_t> data(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), cap) + 1);
  std::size_t used = 0;
  while (used < wanted) {
    // Reached only when the file is longer than fstat said. `used` is below `wanted` here, so the
    // capped doubling is a real increase and read is not asked for 0 bytes, which would look like
    // end of file.
    if (used == data.size()) data.resize(std::min<std::uint64_t>(data.size() * 2, wanted));
    const ssize_t n = ::read(fd.get(), data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_text(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  data.resize(used);
  return data;
}

std::string_view without_trailing_separators(std::string_view text) {
  while (text.size() > 1 && text.back() == '/')
    text.remove_suffix(1);
  return text;
}

// The room left is compared before adding, so the sum cannot wrap: with a at the maximum minus 5,
// b = 5 still adds exactly and b = 6 gives the maximum.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

bool remove_generated(const fs::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  const std::string error = system_text(errno);
  kLog.warn("failed to clean generated encrypted file",
            {{"path", path_to_string(path)}, {"error", error}});
  return false;
}

// A folder's outputs between being written and being renamed into place. Whatever is still held
// when it is dropped is removed, so no path out of the folder encryption leaves a temporary.
class StagedOutputs {
 public:
  struct Entry {
    fs::path source;
    fs::path staged;
    fs::path output;
  };

  StagedOutputs() = default;
  StagedOutputs(const StagedOutputs&) = delete;
  StagedOutputs& operator=(const StagedOutputs&) = delete;
  ~StagedOutputs() { (void)discard(); }

  // The name a file's output is written under first, beside it. Short, so it fits wherever the
  // output's own name does, and ending in ".enc" so that a leftover after a crash is never taken
  // for a file to encrypt by a later folder run.
  static fs::path staging_path(const fs::path& output) {
    // Six random bytes become the 12 hex digits that is_staged_output_name expects, so this size
    // and kTagDigits there must agree.
    std::uint8_t tag[6];
    random_fill(tag);
    TemporaryFolders::note(output.parent_path());
    return output.parent_path() / ("." + hex_encode(tag) + std::string(kStagedSuffix));
  }

  void add(Entry entry) { staged_.push_back(std::move(entry)); }

  // Renames every output into place. When a rename fails, the outputs already renamed that
  // replaced nothing are taken back with the temporaries still held (by discard), and the
  // failure is given as the folder's error entry for that file.
  std::expected<void, std::string> commit() {
    // Say A.enc is new, B.enc replaces a file and C's rename fails: created_ holds A.enc, the
    // first two entries leave staged_, and discard then removes A.enc and C's temporary, giving 2.
    // B.enc stays with its new content, as the old content is already gone.
    for (std::size_t i = 0; i < staged_.size(); ++i) {
      const Entry& entry = staged_[i];
      // Must be asked before the rename, after which something exists at the output in either
      // case. Links are not followed, because rename replaces a link and not its target.
      const bool replaces = stat_path(entry.output, false).has_value();
      if (::rename(entry.staged.c_str(), entry.output.c_str()) != 0) {
        const int err = errno;
        std::string failure = shown_path(entry.source) +
                              ": 写入加密文件失败: " + system_failure("rename", entry.output, err);
        // Entries before i no longer exist under their staged names, so they are dropped; entry i
        // and the later ones stay for discard. `entry` refers into this vector, so the text that
        // uses it must be built first.
        staged_.erase(staged_.begin(), staged_.begin() + static_cast<std::ptrdiff_t>(i));
        return std::unexpected(std::move(failure));
      }
      if (!replaces) created_.push_back(entry.output);
    }
    // Clearing both lists hands the outputs over: a path left in created_ would be deleted by the
    // destructor.
    staged_.clear();
    created_.clear();
    return {};
  }

  // Removes everything this command generated that is still there; gives how many removals
  // succeeded.
  std::size_t discard() {
    std::size_t removed = 0;
    for (const auto& path : created_)
      removed += remove_generated(path) ? 1 : 0;
    for (const auto& entry : staged_)
      removed += remove_generated(entry.staged) ? 1 : 0;
    created_.clear();
    staged_.clear();
    return removed;
  }

 private:
  std::vector<Entry> staged_;
  std::vector<fs::path> created_;
};

std::expected<EncryptedFile, CommandError> stage_one_file(const SizedFile& file,
                                                          std::span<const std::uint8_t> key,
                                                          StagedOutputs& staged) {
  const fs::path output = encrypted_output_path(file.path);
  // Found here rather than at the rename, so that the folder fails before anything is renamed.
  if (is_folder_no_follow(output)) {
    return std::unexpected(
        CommandError::io_error("写入加密文件失败: " + system_failure("rename", output, EISDIR)));
  }
  const fs::path temporary = StagedOutputs::staging_path(output);
  auto done = encrypt_one_file(file.path, temporary, key);
  if (done) staged.add({file.path, temporary, output});
  return done;
}

CommandError folder_failure(std::size_t removed, std::vector<std::string> errors) {
  return CommandError::folder_encrypt_failed(
      "文件夹加密失败，已清理 " + std::to_string(removed) + " 个已生成文件", std::move(errors));
}

}  // namespace

// ASCII bytes and complete multi-byte sequences are copied; a sequence that cannot be completed
// becomes one U+FFFD, and decoding resumes at the first byte not accepted. For E2 82 41, E2 asks
// for two more, 82 fits and 41 does not, so the output is U+FFFD followed by "A".
std::string path_to_string(const std::filesystem::path& path) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const std::string& bytes = path.native();
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<std::uint8_t>(bytes[i]);
    if (lead < 0x80) {
      out += bytes[i++];
      continue;
    }
    // Continuation count and the allowed range of the first continuation byte, which rules out
    // overlong forms, surrogates and code points past U+10FFFF.
    std::size_t need = 0;
    // Four lead bytes narrow this range. ED A0 80, a surrogate, fails at A0 because ED lowers
    // `high` to 0x9F; A0 and 80 are then no valid leads themselves, so the three bytes give three
    // replacements.
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    std::size_t end = i + 1;
    std::size_t got = 0;
    while (got < need && end < bytes.size()) {
      const auto next = static_cast<std::uint8_t>(bytes[end]);
      if (next < low || next > high) break;
      low = 0x80;
      high = 0xBF;
      ++end;
      ++got;
    }
    // One replacement for the longest invalid prefix of a sequence, as WHATWG decoders do.
    if (need != 0 && got == need) {
      out.append(bytes, i, end - i);
    } else {
      out += kReplacement;
    }
    i = end;
  }
  return out;
}

// Matches exactly 25 characters: the dot, 12 digits and the 12 of kStagedSuffix. The length is
// tested first, so substr stays in range and the digit test sees just the tag. Upper-case digits
// are refused.
bool is_staged_output_name(std::string_view name) {
  constexpr std::size_t kTagDigits = 12;
  return name.size() == 1 + kTagDigits + kStagedSuffix.size() && name.starts_with('.') &&
         name.ends_with(kStagedSuffix) &&
         std::ranges::all_of(name.substr(1, kTagDigits), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool has_enc_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  // Setting bit 0x20 turns an ASCII capital into its small letter, 'E' 0x45 into 'e' 0x65, and no
  // other character maps onto the three letters compared. The size test keeps std::equal within
  // "enc".
  return extension.size() == 3 && std::equal(extension.begin(), extension.end(), "enc",
                                             [](char a, char b) { return (a | 0x20) == b; });
}

std::filesystem::path encrypted_output_path(const std::filesystem::path& source) {
  fs::path output = source;
  output += ".enc";
  return output;
}

CommandError file_too_large_error(const std::filesystem::path& path) {
  return CommandError::file_too_large("文件超过 " + std::to_string(kFileSizeLimitMb) +
                                      " MB 限制: " + shown_path(path));
}

std::expected<SizedFile, CommandError> validate_input_file(std::string_view text, FileMode mode) {
  if (text.empty()) return std::unexpected(CommandError::invalid_path("路径不能为空"));
  std::error_code ec;
  // Links are resolved here, so the extension test and the returned path concern the target: a
  // link x.enc to a.txt is accepted for encryption and refused for decryption.
  const fs::path path = fs::canonical(fs::path(text), ec);
  if (ec) {
    return std::unexpected(CommandError::invalid_path("文件不存在或无法访问: " + std::string(text) +
                                                      " (" + ec.message() + ")"));
  }
  const auto st = stat_path(path, true);
  if (!st) {
    return std::unexpected(
        CommandError::invalid_path(with_reason("读取文件信息失败: ", path, st.error())));
  }
  if (!S_ISREG(st->st_mode)) {
    return std::unexpected(CommandError::invalid_path("请选择文件: " + shown_path(path)));
  }
  const bool encrypted = has_enc_extension(path);
  if (mode == FileMode::decrypt && !encrypted) {
    return std::unexpected(CommandError::invalid_path("请选择 .enc 加密文件"));
  }
  if (mode == FileMode::encrypt && encrypted) {
    return std::unexpected(CommandError::invalid_path("不能重复加密 .enc 文件"));
  }
  // An encrypted file may be longer by kSealedBlobOverhead, so a source of exactly the plain limit
  // can still be decrypted after it was encrypted.
  const std::uint64_t limit = mode == FileMode::decrypt ? kMaxEncryptedFileSize : kMaxPlainFileSize;
  const auto size = static_cast<std::uint64_t>(st->st_size);
  if (size > limit) return std::unexpected(file_too_large_error(path));
  return SizedFile{path, size};
}

std::expected<std::filesystem::path, CommandError> validate_output_path(std::string_view text) {
  if (text.empty()) return std::unexpected(CommandError::invalid_path("目标路径不能为空"));
  const fs::path path(without_trailing_separators(text));
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(CommandError::invalid_path("目标路径缺少文件名"));
  }
  // canonical fails on an empty path, so the parent of a bare name such as "out.txt" is taken as
  // ".".
  const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::error_code ec;
  const fs::path folder = fs::canonical(parent, ec);
  if (ec) {
    return std::unexpected(CommandError::invalid_path(
        with_reason("目标目录不存在或无法访问: ", parent, ec.message())));
  }
  const auto st = stat_path(folder, true);
  if (!st) {
    return std::unexpected(
        CommandError::invalid_path(with_reason("读取目标目录失败: ", folder, st.error())));
  }
  if (!S_ISDIR(st->st_mode)) {
    return std::unexpected(CommandError::invalid_path("目标路径不是目录: " + shown_path(folder)));
  }
  const fs::path destination = folder / name;
  // A failed stat is accepted, as the file normally does not exist yet. Links are followed, so a
  // link to a folder is refused too.
  const auto existing = stat_path(destination, true);
  if (existing && S_ISDIR(existing->st_mode)) {
    return std::unexpected(
        CommandError::invalid_path("目标路径是目录: " + shown_path(destination)));
  }
  return destination;
}

// Walks with an explicit stack and gives up at the first entry it cannot read or that is over the
// size limit, so the result is the whole tree or an error, never a part. An empty folder gives an
// empty list.
std::expected<std::vector<SizedFile>, CommandError> collect_folder_files(std::string_view text) {
  if (text.empty()) return std::unexpected(CommandError::invalid_path("文件夹路径不能为空"));
  std::error_code ec;
  const fs::path root = fs::canonical(fs::path(text), ec);
  if (ec) {
    return std::unexpected(CommandError::invalid_path(
        "文件夹不存在或无法访问: " + std::string(text) + " (" + ec.message() + ")"));
  }
  const auto st = stat_path(root, true);
  if (!st) {
    return std::unexpected(
        CommandError::invalid_path(with_reason("读取文件夹失败: ", root, st.error())));
  }
  if (!S_ISDIR(st->st_mode)) {
    return std::unexpected(CommandError::invalid_path("请选择文件夹: " + shown_path(root)));
  }

  const auto walk_failure = [](const fs::path& at, const std::error_code& error) {
    return std::unexpected(
        CommandError::invalid_path("读取文件夹失败: " + shown_path(at) + ": " + error.message()));
  };
  std::vector<SizedFile> files;
  // One open listing per level of the current branch: depth first, each folder's entries as
  // the system lists them.
  std::vector<std::pair<fs::path, fs::directory_iterator>> open;
  open.emplace_back(root, fs::directory_iterator(root, ec));
  if (ec) return walk_failure(root, ec);
  while (!open.empty()) {
    // These refer into `open`, so they are invalid once emplace_back or pop_back has run; each
    // such branch therefore goes straight to the next pass.
    auto& [folder, it] = open.back();
    if (it == fs::directory_iterator()) {
      open.pop_back();
      continue;
    }
    // The entry is copied and the iterator advanced before the entry is handled, so this level is
    // already at its next entry when the walk returns from a subfolder.
    const fs::directory_entry entry = *it;
    it.increment(ec);
    if (ec) return walk_failure(folder, ec);
    // The entry's own type: links (and whatever they point at) are never followed.
    const fs::file_type type = entry.symlink_status(ec).type();
    if (ec) return walk_failure(entry.path(), ec);
    if (type == fs::file_type::directory) {
      fs::directory_iterator below(entry.path(), ec);
      if (ec) return walk_failure(entry.path(), ec);
      open.emplace_back(entry.path(), std::move(below));
      continue;
    }
    if (type != fs::file_type::regular || has_enc_extension(entry.path())) continue;
    const auto file = stat_path(entry.path(), false);
    if (!file) {
      return std::unexpected(CommandError::invalid_path(
          with_reason("读取文件信息失败: ", entry.path(), file.error())));
    }
    const auto size = static_cast<std::uint64_t>(file->st_size);
    if (size > kMaxPlainFileSize) return std::unexpected(file_too_large_error(entry.path()));
    files.push_back({entry.path(), size});
  }
  return files;
}

std::expected<EncryptedFile, CommandError> encrypt_one_file(const std::filesystem::path& source,
                                                            const std::filesystem::path& output,
                                                            std::span<const std::uint8_t> key) {
  const auto st = stat_path(source, true);
  if (!st) return std::unexpected(CommandError::io_error("读取文件信息失败: " + st.error()));
  if (!S_ISREG(st->st_mode)) {
    return std::unexpected(CommandError::invalid_path("请选择文件: " + shown_path(source)));
  }
  if (static_cast<std::uint64_t>(st->st_size) > kMaxPlainFileSize) {
    return std::unexpected(file_too_large_error(source));
  }
  auto plain = read_at_most(source, kMaxPlainFileSize);
  if (!plain) return std::unexpected(CommandError::io_error("读取文件失败: " + plain.error()));
  // The file may have grown since it was checked.
  if (plain->size() > kMaxPlainFileSize) return std::unexpected(file_too_large_error(source));

  auto sealed = seal_blob(key, *plain);
  // Kept now because the next line empties the buffer. It is the number of bytes really read, not
  // the size from the earlier stat.
  const std::uint64_t bytes_read = plain->size();
  *plain = {};
  if (!sealed) {
    return std::unexpected(
        CommandError::crypto_error("加密失败: " + std::string(error_text(sealed.error()))));
  }
  EncryptedFile done{sha256_hex(*sealed), bytes_read, sealed->size()};
  TemporaryFolders::note(output.parent_path());
  auto written = write_file_atomic(output, std::span<const std::uint8_t>(*sealed), kOutputMode);
  if (!written) {
    return std::unexpected(CommandError::io_error("写入加密文件失败: " + written.error()));
  }
  return done;
}

// A failed file does not stop the loop: the others are still tried, so that one run reports each
// failure. Renaming starts only when there are no errors. With no files at all, commit has nothing
// to do and the totals are zero.
std::expected<FolderTotals, CommandError> encrypt_folder_files(std::span<const SizedFile> files,
                                                               std::span<const std::uint8_t> key) {
  StagedOutputs staged;
  FolderTotals totals;
  std::vector<std::string> errors;
  for (const SizedFile& file : files) {
    auto done = stage_one_file(file, key, staged);
    if (!done) {
      errors.push_back(shown_path(file.path) + ": " + done.error().message());
      continue;
    }
    if (totals.file_count < std::numeric_limits<std::uint32_t>::max()) ++totals.file_count;
    totals.original_size = add_saturating(totals.original_size, done->bytes_read);
    totals.encrypted_size = add_saturating(totals.encrypted_size, done->bytes_written);
  }
  if (errors.empty()) {
    auto committed = staged.commit();
    if (committed) return totals;
    errors.push_back(std::move(committed.error()));
  }
  // discard is called here rather than left to the destructor because its count is part of the
  // message; the destructor then finds empty lists.
  return std::unexpected(folder_failure(staged.discard(), std::move(errors)));
}

std::expected<std::uint64_t, CommandError> decrypt_one_file(
    const std::filesystem::path& encrypted, const std::filesystem::path& destination,
    std::span<const std::uint8_t> key) {
  auto blob = read_at_most(encrypted, kMaxEncryptedFileSize);
  if (!blob) return std::unexpected(CommandError::io_error("读取加密文件失败: " + blob.error()));
  if (blob->size() > kMaxEncryptedFileSize) return std::unexpected(file_too_large_error(encrypted));

  // The blob is opened in full before the destination is touched, so a wrong key or altered data
  // leaves an existing file there as it was.
  auto plain = open_blob(key, *blob);
  *blob = {};
  if (!plain) {
    return std::unexpected(
        CommandError::crypto_error("解密失败: " + std::string(error_text(plain.error()))));
  }
  TemporaryFolders::note(destination.parent_path());
  auto written = write_file_atomic(destination, std::span<const std::uint8_t>(*plain), kOutputMode);
  if (!written) {
    return std::unexpected(CommandError::io_error("写入解密文件失败: " + written.error()));
  }
  return plain->size();
}

}  // namespace veltrin
