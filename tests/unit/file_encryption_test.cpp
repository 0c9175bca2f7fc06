/*
 * Checks encryption of files and folders on a real file system, from vetting the paths a user
 * gives to the bytes written. Input and output paths are validated first and come back in
 * canonical form; a folder is expanded into a list of files with their sizes; then single files or
 * the whole list are sealed and opened with a key. Much of the checking is about what stays on
 * disk: names_in compares folder contents so that a leftover temporary or partial output shows up.
 * Errors are compared by code and message through expect_failure.
 */
#include "crypto/file_encryption.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <variant>

#include "crypto/crypto_state.h"
#include "crypto/digest.h"
#include "test_support.h"
#include "util/random.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

constexpr std::uint64_t kLimit = 536870912;
// 28 bytes above the plain limit, the amount sealing adds to a file, so a file encrypted at the
// limit can still be decrypted.
constexpr std::uint64_t kEncryptedLimit = 536870940;

void make_sparse(const fs::path& path, std::uint64_t size) {
  // The file must exist before it can be resized. Growing it this way writes no data, which keeps
  // files of half a gigabyte cheap where the file system supports holes.
  write_text(path, "");
  fs::resize_file(path, size);
}

// A sorted set of bare names, so comparisons do not depend on the order the folder is listed in.
// Subfolders appear by name but are not entered.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename());
  return names;
}

// Changes the working directory for one scope and puts the old one back. The setting belongs to
// the whole process, so a test that left it changed would affect the tests after it. Copying is
// ruled out so that the restore happens once.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& path) : old_(fs::current_path()) { fs::current_path(path); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;
  ~ScopedCwd() {
    // The overload taking an error code does not throw on a file system error, which matters in a
    // destructor.
    std::error_code ignored;
    fs::current_path(old_, ignored);
  }

 private:
  fs::path old_;
};

// A key unlocked in a CryptoState of the test's own, copied out as the commands do.
class Unlocked {
 public:
  Unlocked() {
    // Filled at random for each instance, so two Unlocked objects serve as a right and a wrong
    // key.
    SecretBytes key(32);
    random_fill(key.span());
    state_.set_master_key(std::move(key));
  }
  SecretBytes key() const { return std::move(*state_.master_key()); }

 private:
  CryptoState state_;
};

struct Failure {
  std::string code;
  std::string message;
};

// Uses EXPECT for both, so a wrong code does not hide a wrong message.
void expect_failure(const CommandError& error, const Failure& expected) {
  EXPECT_EQ(error.code(), expected.code);
  EXPECT_EQ(error.message(), expected.message);
}

TEST(FileEncryptionText, PathToStringReplacesInvalidUtf8) {
  // The UTF-8 form of U+FFFD. A sequence cut short gives one of these, while an overlong,
  // surrogate or out-of-range sequence gives one for each of its bytes.
  const std::string r = "\xEF\xBF\xBD";
  // The literals around \xFF are split in two because a following "b" would be read as another
  // digit of the hex escape.
  const std::pair<std::string, std::string> cases[] = {
      {"/tmp/文件/a.txt", "/tmp/文件/a.txt"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE6\x96", r},                          // truncated sequence: one replacement
      {"\xC0\xAF", r + r},                      // overlong
      {"\xED\xA0\x80", r + r + r},              // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},      // past U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}  // four-byte character kept
  };
  for (const auto& [raw, expected] : cases)
    EXPECT_EQ(path_to_string(raw), expected) << raw;
}

TEST(FileEncryptionText, EncExtensionIgnoresAsciiCaseAndLeadingDot) {
  // The last dot starts the extension unless it is the first character of the name: "..enc" has
  // one, "x/.enc" has none. Only the file name counts, so "d.enc/a" does not match.
  const std::pair<const char*, bool> cases[] = {
      {"a.enc", true},    {"a.ENC", true},      {"a.eNc", true},      {"..enc", true},
      {"x/.enc", false},  {"a.enc.txt", false}, {"enc", false},       {"a.encx", false},
      {"d.enc/a", false}, {"a.", false},        {"report.pdf", false}};
  for (const auto& [path, expected] : cases)
    EXPECT_EQ(has_enc_extension(path), expected) << path;
  // The suffix is added after the existing extension, not put in its place.
  EXPECT_EQ(encrypted_output_path("/d/report.pdf"), fs::path("/d/report.pdf.enc"));
}

TEST(FileEncryptionInput, ChecksInOrderAndAnswersTheCanonicalPath) {
  TempDir dir;
  // The temporary folder may itself be reached through a link, so expected results are built from
  // the canonical root while inputs use dir.
  const fs::path root = fs::canonical(dir.path());
  write_text(root / "notes.txt", "hello");
  // Not really encrypted: validation goes by name and size, and does not look at the content.
  write_text(root / "notes.ENC", "sealed-ish");
  write_text(root / ".enc", "no extension");
  fs::create_directory(root / "folder");
  make_sparse(root / "limit.bin", kLimit);
  make_sparse(root / "over.bin", kLimit + 1);
  make_sparse(root / "limit.enc", kEncryptedLimit);
  make_sparse(root / "over.enc", kEncryptedLimit + 1);
  fs::create_symlink(root / "notes.txt", root / "link.txt");
  // A path deep enough that repeating it whole would swamp the text.
  fs::path deep = root;
  // Eight folder names of 60 letters add 488 bytes with their slashes, well past the 256
  // characters a message repeats.
  for (int i = 0; i < 8; ++i)
    deep /= std::string(60, 'd');
  fs::create_directories(deep);
  const std::string deep_text = deep.string();
  // Counts characters as bytes, which holds as long as the temporary folder's own path is ASCII.
  const std::string deep_shown =
      deep_text.substr(0, 256) + "…(" + std::to_string(deep_text.size()) + " bytes)";

  const std::string too_large = "文件超过 512 MB 限制: ";
  struct Case {
    std::string path;
    FileMode mode;
    std::optional<Failure> failure;
    // The defaults let rows that expect a failure leave out the path and size.
    fs::path canonical = {};
    std::uint64_t size = 0;
  };
  // A missing file is named as the caller gave it, since it has no canonical form; later failures
  // name the canonical path. The folder row shows that the kind of entry is checked as well as the
  // name. ".enc" alone has no extension, so it may be encrypted but not decrypted. Both limits are
  // inclusive, and the mode picks which one applies.
  const Case cases[] = {
      {"", FileMode::encrypt, Failure{"INVALID_PATH", "路径不能为空"}},
      {"", FileMode::decrypt, Failure{"INVALID_PATH", "路径不能为空"}},
      {dir / "missing.txt", FileMode::encrypt,
       Failure{"INVALID_PATH", "文件不存在或无法访问: " + (dir / "missing.txt").string() +
                                   " (No such file or directory)"}},
      {dir / "folder", FileMode::encrypt,
       Failure{"INVALID_PATH", "请选择文件: " + (root / "folder").string()}},
      {deep_text, FileMode::encrypt, Failure{"INVALID_PATH", "请选择文件: " + deep_shown}},
      {dir / "notes.ENC", FileMode::encrypt, Failure{"INVALID_PATH", "不能重复加密 .enc 文件"}},
      {dir / "notes.ENC", FileMode::decrypt, std::nullopt, root / "notes.ENC", 10},
      {dir / "notes.txt", FileMode::decrypt, Failure{"INVALID_PATH", "请选择 .enc 加密文件"}},
      {dir / ".enc", FileMode::encrypt, std::nullopt, root / ".enc", 12},
      {dir / ".enc", FileMode::decrypt, Failure{"INVALID_PATH", "请选择 .enc 加密文件"}},
      {(dir / "folder" / ".." / "link.txt").string(), FileMode::encrypt, std::nullopt,
       root / "notes.txt", 5},
      {dir / "limit.bin", FileMode::encrypt, std::nullopt, root / "limit.bin", kLimit},
      {dir / "over.bin", FileMode::encrypt,
       Failure{"FILE_TOO_LARGE", too_large + (root / "over.bin").string()}},
      {dir / "limit.enc", FileMode::decrypt, std::nullopt, root / "limit.enc", kEncryptedLimit},
      {dir / "over.enc", FileMode::decrypt,
       Failure{"FILE_TOO_LARGE", too_large + (root / "over.enc").string()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto result = validate_input_file(c.path, c.mode);
    if (c.failure) {
      ASSERT_FALSE(result);
      expect_failure(result.error(), *c.failure);
    } else {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->path, c.canonical);
      EXPECT_EQ(result->size, c.size);
    }
  }
}

TEST(FileEncryptionOutput, AcceptsAFileNameInAnExistingFolder) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  write_text(root / "notes.txt", "old");
  fs::create_directory(root / "folder");
  fs::create_symlink(root / "folder", root / "folder-link");
  // Gives the bare name "bare.txt" a known folder to resolve against. Declared after dir, so the
  // old directory is back before the temporary folder goes away.
  const ScopedCwd cwd(root / "folder");

  struct Case {
    // Holds either the accepted path or the failure; a row's type decides which branch the loop
    // takes.
    std::string path;
    std::variant<fs::path, Failure> expected;
  };
  // Only the parent folder is made canonical: "folder-link/new.txt" comes back under "folder",
  // while "folder-link" itself is refused under its own name. An existing file is a valid target.
  // A trailing slash names the folder, and a last part of ".." is no file name.
  const Case cases[] = {
      {"", Failure{"INVALID_PATH", "目标路径不能为空"}},
      {"/", Failure{"INVALID_PATH", "目标路径缺少文件名"}},
      {dir / "folder" / "..", Failure{"INVALID_PATH", "目标路径缺少文件名"}},
      {dir / "missing" / "out.txt",
       Failure{"INVALID_PATH", "目标目录不存在或无法访问: " + (dir / "missing").string() +
                                   " (No such file or directory)"}},
      {dir / "notes.txt" / "out.txt",
       Failure{"INVALID_PATH", "目标路径不是目录: " + (root / "notes.txt").string()}},
      {dir / "folder", Failure{"INVALID_PATH", "目标路径是目录: " + (root / "folder").string()}},
      {(dir / "folder").string() + "/",
       Failure{"INVALID_PATH", "目标路径是目录: " + (root / "folder").string()}},
      {dir / "folder-link",
       Failure{"INVALID_PATH", "目标路径是目录: " + (root / "folder-link").string()}},
      {dir / "notes.txt", root / "notes.txt"},
      {dir / "folder-link" / "new.txt", root / "folder" / "new.txt"},
      {"bare.txt", root / "folder" / "bare.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto result = validate_output_path(c.path);
    if (const auto* failure = std::get_if<Failure>(&c.expected)) {
      ASSERT_FALSE(result);
      expect_failure(result.error(), *failure);
    } else {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, std::get<fs::path>(c.expected));
    }
  }
}

TEST(FileEncryptionFolder, CollectsRegularFilesWithoutFollowingLinks) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "tree";
  // Lies beside the tree and is reached from it only through links, so its file would turn up in
  // the result if a link were followed.
  const fs::path outside = fs::canonical(dir.path()) / "outside";
  write_text(outside / "x.txt", "outside");
  write_text(root / "a.txt", "aaaa");
  write_text(root / "b.enc", "sealed");
  write_text(root / "sub" / "c.txt", "cc");
  write_text(root / "sub" / "C.ENC", "sealed");
  write_text(root / "sub" / "deeper" / "d.txt", "");
  fs::create_directory(root / "empty");
  fs::create_symlink(outside / "x.txt", root / "link.txt");
  fs::create_directory_symlink(outside, root / "link-folder");
  // Opening a pipe with no writer can block, so a walk that took it for a file could hang later
  // on.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);

  const auto files = collect_folder_files((dir / "tree").string());
  ASSERT_TRUE(files) << files.error().message();
  std::map<fs::path, std::uint64_t> found;
  for (const auto& file : *files)
    found[file.path] = file.size;
  // Files ending in .enc are left out whatever their case, and so are both links and the pipe. An
  // empty file is kept with size 0.
  const std::map<fs::path, std::uint64_t> expected = {
      {root / "a.txt", 4}, {root / "sub" / "c.txt", 2}, {root / "sub" / "deeper" / "d.txt", 0}};
  EXPECT_EQ(found, expected);
  // The map merges repeated paths, so the count is compared separately to catch a file listed
  // twice.
  EXPECT_EQ(files->size(), expected.size());

  // Depth first: a folder's files come together, right after the folder's place in its parent.
  std::vector<bool> under_sub;
  for (const auto& file : *files)
    under_sub.push_back(file.path.parent_path() != root);
  // Listing order is up to the file system, so a.txt may come before or after everything in sub.
  // It may not fall between c.txt and d.txt, which would split the subfolder.
  EXPECT_TRUE(under_sub == std::vector<bool>({false, true, true}) ||
              under_sub == std::vector<bool>({true, true, false}));

  const auto empty = collect_folder_files((root / "empty").string());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(FileEncryptionFolder, RefusesBadFoldersAndOversizedFiles) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  write_text(root / "file.txt", "x");
  write_text(root / "big" / "a.txt", "a");
  // One file over the limit, even in a subfolder, refuses the whole folder, although a.txt beside
  // it would be accepted.
  make_sparse(root / "big" / "sub" / "huge.bin", kLimit + 1);
  write_text(root / "limit" / "ok.bin", "");
  make_sparse(root / "limit" / "ok.bin", kLimit);

  const std::pair<std::string, Failure> cases[] = {
      {"", {"INVALID_PATH", "文件夹路径不能为空"}},
      {dir / "missing",
       {"INVALID_PATH",
        "文件夹不存在或无法访问: " + (dir / "missing").string() + " (No such file or directory)"}},
      {dir / "file.txt", {"INVALID_PATH", "请选择文件夹: " + (root / "file.txt").string()}},
      {dir / "big",
       {"FILE_TOO_LARGE", "文件超过 512 MB 限制: " + (root / "big" / "sub" / "huge.bin").string()}},
  };
  for (const auto& [path, failure] : cases) {
    SCOPED_TRACE(path);
    const auto result = collect_folder_files(path);
    ASSERT_FALSE(result);
    expect_failure(result.error(), failure);
  }
  const auto at_limit = collect_folder_files((root / "limit").string());
  ASSERT_TRUE(at_limit);
  ASSERT_EQ(at_limit->size(), 1u);
  EXPECT_EQ(at_limit->front().size, kLimit);
}

TEST(FileEncryptionRoundTrip, SealsTheWholeFileAndOpensItBackOverAnExistingFile) {
  Unlocked unlocked;
  const SecretBytes key = unlocked.key();
  TempDir dir;
  // The three contents cover an empty file, a single byte and 300000 random bytes.
  std::string large(300000, '\0');
  random_fill(std::span(reinterpret_cast<std::uint8_t*>(large.data()), large.size()));
  for (const std::string& content : {std::string(), std::string("x"), large}) {
    SCOPED_TRACE(content.size());
    write_text(dir / "plain.bin", content);
    // Longer than the two small contents, so an output written over it without truncation would
    // show a leftover tail.
    write_text(dir / "out" / "restored.bin", "an older and longer file that is replaced");

    const auto sealed = encrypt_one_file(dir / "plain.bin", dir / "plain.bin.enc", key.span());
    ASSERT_TRUE(sealed) << sealed.error().message();
    const std::string written = read_text(dir / "plain.bin.enc");
    EXPECT_EQ(sealed->bytes_read, content.size());
    // The overhead is the same 28 bytes for each size, the empty file included.
    EXPECT_EQ(sealed->bytes_written, content.size() + 28);
    EXPECT_EQ(written.size(), sealed->bytes_written);
    // The checksum covers the encrypted bytes as written, not the plain content.
    EXPECT_EQ(sealed->checksum, sha256_hex(as_bytes(written)));

    const auto size =
        decrypt_one_file(dir / "plain.bin.enc", dir / "out" / "restored.bin", key.span());
    ASSERT_TRUE(size) << size.error().message();
    EXPECT_EQ(*size, content.size());
    EXPECT_EQ(read_text(dir / "out" / "restored.bin"), content);
  }
  // Several rounds over the same names leave just the input and the outputs, with no temporaries
  // in either folder.
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"plain.bin", "plain.bin.enc", "out"}));
  EXPECT_EQ(names_in(dir / "out"), std::set<std::string>{"restored.bin"});
}

TEST(FileEncryptionRoundTrip, FailuresNameTheStep) {
  Unlocked unlocked;
  Unlocked other;
  const SecretBytes key = unlocked.key();
  TempDir dir;
  write_text(dir / "plain.txt", "secret");
  // One byte shorter than the smallest sealed file, the 28 bytes of an empty one.
  write_text(dir / "short.enc", std::string(27, 'x'));
  // The key returned here is a temporary that lives until the end of the full expression, so its
  // span stays valid during the call.
  ASSERT_TRUE(encrypt_one_file(dir / "plain.txt", dir / "other.enc", other.key().span()));
  ASSERT_TRUE(encrypt_one_file(dir / "plain.txt", dir / "mine.enc", key.span()));
  fs::create_directory(dir / "folder");
  make_sparse(dir / "over.bin", kLimit + 1);

  // The calls run while the table is being built, so both have finished by the time the absence of
  // out.txt is checked below.
  const std::pair<std::expected<std::uint64_t, CommandError>, Failure> decrypts[] = {
      {decrypt_one_file(dir / "short.enc", dir / "out.txt", key.span()),
       {"CRYPTO_ERROR", "解密失败: encrypted data too short"}},
      {decrypt_one_file(dir / "other.enc", dir / "out.txt", key.span()),
       {"CRYPTO_ERROR", "解密失败: decryption failed (wrong key or corrupted data)"}},
  };
  for (const auto& [result, failure] : decrypts) {
    ASSERT_FALSE(result);
    expect_failure(result.error(), failure);
  }
  EXPECT_FALSE(fs::exists(dir / "out.txt"));

  // Encrypting checks the kind and size of its source itself and does not rely on
  // validate_input_file having run.
  const std::pair<std::expected<EncryptedFile, CommandError>, Failure> encrypts[] = {
      {encrypt_one_file(dir / "folder", dir / "f.enc", key.span()),
       {"INVALID_PATH", "请选择文件: " + (dir / "folder").string()}},
      {encrypt_one_file(dir / "over.bin", dir / "o.enc", key.span()),
       {"FILE_TOO_LARGE", "文件超过 512 MB 限制: " + (dir / "over.bin").string()}},
      {encrypt_one_file(dir / "gone.txt", dir / "g.enc", key.span()),
       {"IO_ERROR", "读取文件信息失败: No such file or directory"}},
  };
  for (const auto& [result, failure] : encrypts) {
    ASSERT_FALSE(result);
    expect_failure(result.error(), failure);
  }

  // Write failures leave neither an output nor a temporary behind.
  const auto unwritable = encrypt_one_file(dir / "plain.txt", dir / "no" / "p.enc", key.span());
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().code(), "IO_ERROR");
  // Only the start is compared, since the rest describes the system's error.
  EXPECT_TRUE(unwritable.error().message().starts_with("写入加密文件失败: "))
      << unwritable.error().message();
  // mine.enc opens with this key, so decryption succeeds and the failure is left to the write.
  const auto undecryptable = decrypt_one_file(dir / "mine.enc", dir / "no" / "p.txt", key.span());
  ASSERT_FALSE(undecryptable);
  EXPECT_EQ(undecryptable.error().code(), "IO_ERROR");
  EXPECT_TRUE(undecryptable.error().message().starts_with("写入解密文件失败: "))
      << undecryptable.error().message();
  // The list also shows that the refused encryptions above created no f.enc, o.enc or g.enc.
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"plain.txt", "short.enc", "other.enc",
                                                         "mine.enc", "folder", "over.bin"}));
}

// Five files in a given order with the third failing: the other four were encrypted and are
// removed again, and the ".enc" file that was there before keeps its bytes.
TEST(FileEncryptionFolder, OneFailedFileUndoesTheWholeFolder) {
  Unlocked unlocked;
  const SecretBytes key = unlocked.key();
  struct Case {
    std::string name;
    std::function<void(const fs::path& third)> break_third;
    std::string error_after_path;
  };
  // The two cases fail at opposite ends: a missing source stops the third file at reading its
  // size, while a folder in the output's place lets the work go on until the final rename.
  const Case cases[] = {
      {"source vanished", [](const fs::path& third) { fs::remove(third); },
       ": 读取文件信息失败: No such file or directory"},
      {"output is a folder",
       [](const fs::path& third) { fs::create_directory(encrypted_output_path(third)); },
       ": 写入加密文件失败: rename "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<SizedFile> files;
    for (int i = 1; i <= 5; ++i) {
      const fs::path path = dir / ("f" + std::to_string(i) + ".txt");
      write_text(path, std::string(static_cast<std::size_t>(i), 'a'));
      files.push_back({path, static_cast<std::uint64_t>(i)});
    }
    write_text(dir / "f2.txt.enc", "bytes from before");
    c.break_third(files[2].path);
    // Taken after the third file is broken, so the removed source or the added folder is part of
    // the state to return to.
    const auto before = names_in(dir.path());

    const auto result = encrypt_folder_files(files, key.span());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "FOLDER_ENCRYPT_FAILED");
    EXPECT_EQ(result.error().message(), "文件夹加密失败，已清理 4 个已生成文件");
    // The message gives only the count; the failing file and its reason stand in the separate list
    // of errors, path first.
    ASSERT_EQ(result.error().errors().size(), 1u);
    EXPECT_TRUE(result.error().errors()[0].starts_with(files[2].path.string() + c.error_after_path))
        << result.error().errors()[0];
    EXPECT_EQ(names_in(dir.path()), before);
    // f2 was encrypted over this file's name, so comparing names is not enough: the earlier bytes
    // must be back too.
    EXPECT_EQ(read_text(dir / "f2.txt.enc"), "bytes from before");
  }
}

TEST(FileEncryptionFolder, SuccessReplacesEarlierOutputsAndSumsTheSizes) {
  Unlocked unlocked;
  const SecretBytes key = unlocked.key();
  TempDir dir;
  std::vector<SizedFile> files;
  const std::pair<const char*, std::string_view> contents[] = {
      {"a.txt", "aa"}, {"b.txt", ""}, {"c.txt", "ccc"}};
  for (const auto& [name, content] : contents) {
    write_text(dir / name, std::string(content));
    files.push_back({dir / name, content.size()});
  }
  write_text(dir / "a.txt.enc", "bytes from before");

  const auto totals = encrypt_folder_files(files, key.span());
  ASSERT_TRUE(totals) << totals.error().message();
  EXPECT_EQ(totals->file_count, 3u);
  EXPECT_EQ(totals->original_size, 5u);
  // Each file adds 28 bytes, the empty one too: 5 + 84 = 89.
  EXPECT_EQ(totals->encrypted_size, 5u + 3 * 28);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.txt", "b.txt", "c.txt", "a.txt.enc",
                                                         "b.txt.enc", "c.txt.enc"}));
  // The earlier a.txt.enc was not a sealed file, so opening it shows that it was replaced.
  ASSERT_TRUE(decrypt_one_file(dir / "a.txt.enc", dir / "a.out", key.span()));
  EXPECT_EQ(read_text(dir / "a.out"), "aa");

  // An empty list is a success with zero totals, which is what a folder with nothing to encrypt
  // comes to.
  const auto none = encrypt_folder_files({}, key.span());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->file_count, 0u);
  EXPECT_EQ(none->original_size, 0u);
  EXPECT_EQ(none->encrypted_size, 0u);
}

}  // namespace
}  // namespace veltrin
