/*
 * Checks how chosen paths become a backup: the name is validated, the paths are scanned into
 * files, clashing object keys are refused, and the files become upload records held by a task.
 * Scan tests share a fixture whose folder tree mixes plain, hidden, work and linked entries. Scan
 * and key failures are checked by their exact text, whereas a file that cannot be stored fails in
 * its own record and leaves the others pending. The last tests build a task under its client's
 * prefix and restore one from a saved state.
 */
#include "backup/backup_assembly.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <ranges>
#include <string>
#include <vector>

#include "backup/backup_state_file.h"
#include "backup/key_check.h"
#include "test_support.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::TempDir;
using ::testing::UnorderedElementsAre;
using testing::write_text;

// 64 bits wide, so that 9000 * 16 * kMiB, about 151 billion, does not overflow.
constexpr std::uint64_t kMiB = 1ull << 20;

// The count is of pieces, not bytes: "周" is three bytes in UTF-8, so 66 of them make 198 bytes.
std::string repeat(std::string_view part, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i)
    out += part;
  return out;
}

// Keeps the scan's order, but the matchers used on the result ignore it; tests that care about
// order look at the files themselves.
std::vector<std::string> relative_paths(const std::vector<ScannedFile>& files) {
  std::vector<std::string> out;
  for (const ScannedFile& f : files)
    out.push_back(f.relative_path);
  return out;
}

// Takes a vector by value so that a test can pass its paths as a braced list.
std::expected<std::vector<ScannedFile>, ScanError> scan(std::vector<std::string> paths) {
  return scan_backup_paths(paths);
}

// The order of the checks shows in names that break two rules. 125 letters, a slash and 124
// letters make 250 bytes, and the answer is "too long", not "separator". Trimming comes before the
// check for special names, so " .. " is refused as "..".
TEST(BackupAssemblyName, ChecksInOrderAfterTrimming) {
  struct Case {
    std::string name;
    std::expected<std::string, std::string> result;
  };
  const std::string too_long = "备份名称过长";
  const std::string separator = "备份名称不能包含路径分隔符";
  const std::string invalid = "备份名称无效";
  // 66 three-byte characters, 198 bytes, pass and 67, 201 bytes, do not. The ideographic space
  // U+3000 is trimmed like an ASCII one. Control characters inside a name are refused, including
  // DEL and U+0085, while three dots are an ordinary name. The name with a NUL gives its length of
  // 3, as the string would otherwise end after "a".
  const std::vector<Case> cases = {
      {"  周报 ", "周报"},
      {"\u3000周报\t\n", "周报"},
      {"   ", std::unexpected(std::string("备份名称不能为空"))},
      {"", std::unexpected(std::string("备份名称不能为空"))},
      {repeat("周", 66), repeat("周", 66)},
      {repeat("周", 67), std::unexpected(too_long)},
      {repeat("a", 125) + "/" + repeat("b", 124), std::unexpected(too_long)},
      {"a\\b", std::unexpected(separator)},
      {"a/b", std::unexpected(separator)},
      {".", std::unexpected(invalid)},
      {" .. ", std::unexpected(invalid)},
      {"...", "..."},
      {"a\tb", std::unexpected(invalid)},
      {std::string("a\0b", 3), std::unexpected(invalid)},
      {"a\x7f", std::unexpected(invalid)},
      {"a\u0085b", std::unexpected(invalid)},
      {"é.周", "é.周"},
  };
  for (const Case& c : cases) {
    // Comparing the expected values as a whole checks the trimmed name on success and the exact
    // text on failure.
    EXPECT_EQ(validate_backup_name(c.name), c.result) << c.name;
  }
}

// root/ a.txt .hidden b.ENC c.tmp d.Tmp x.enc.bak sub/d.txt sub/deep/e\f.txt .cache/g.txt
// .cache/.h, plus links: to the root (a loop), to a file, to a folder outside, to nothing hidden.
class BackupAssemblyScan : public ::testing::Test {
 protected:
  // Each file holds its own relative path as its text, so a test can work out the expected size
  // from the path alone.
  void SetUp() override {
    for (const char* name : {"a.txt", ".hidden", "b.ENC", "c.tmp", "d.Tmp", "x.enc.bak",
                             "sub/d.txt", "sub/deep/e\\f.txt", ".cache/g.txt", ".cache/.h"}) {
      write_text(root() / name, name);
    }
    write_text(outside_.path() / "secret.txt", "outside");
    // A walk that followed this link would come back to the root and go round again.
    fs::create_directory_symlink(root(), root() / "sub" / "loop");
    fs::create_symlink(root() / "a.txt", root() / "link.txt");
    fs::create_directory_symlink(outside_.path(), root() / "out");
    // Hidden entries must be passed over before they are resolved: a link to nothing under a
    // visible name ends the scan with an error, as FailuresEndTheWholeScan shows.
    fs::create_symlink(root() / "gone", root() / ".dangling");
  }

  // One level below the temporary folder, so tests can put files and links beside the tree without
  // adding them to its walk.
  fs::path root() const { return dir_.path() / "data"; }

  TempDir dir_;
  TempDir outside_;
};

// The hidden rule applies to files, not folders: .cache/g.txt is found while .cache/.h is not. The
// work endings match in any case, as b.ENC and d.Tmp show, and only at the end of the name, so
// x.enc.bak stays. Links to folders are not entered, but a link to a file is taken.
TEST_F(BackupAssemblyScan, WalksRealFoldersOnlyAndSkipsHiddenAndWorkFiles) {
  auto found = scan({root().string()});
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_THAT(relative_paths(*found),
              UnorderedElementsAre("a.txt", "x.enc.bak", "sub/d.txt", "sub/deep/e\\f.txt",
                                   ".cache/g.txt", "link.txt"));
  for (const ScannedFile& f : *found) {
    // Built from the chosen path, not made canonical, so the link keeps its own path.
    EXPECT_EQ(f.absolute_path, root() / f.relative_path);
    // link.txt must have the size of its target, whose text "a.txt" is 5 bytes, and not a size
    // taken from the link itself.
    EXPECT_EQ(f.size, std::string(f.relative_path == "link.txt" ? "a.txt" : f.relative_path).size())
        << f.relative_path;
  }
  // Depth first: a folder's files come together, before the next entry of its parent.
  const auto in_sub = [](const ScannedFile& f) { return f.relative_path.starts_with("sub/"); };
  const auto first = std::ranges::find_if(*found, in_sub);
  // base() of the reverse match points just past the last file in sub. The span from the first
  // match is 2 only when the two files there are neighbours; a file from elsewhere between them
  // would make it 3.
  const auto last = std::ranges::find_if(std::ranges::reverse_view(*found), in_sub).base();
  EXPECT_EQ(std::distance(first, last), 2);
}

// The trailing slash must neither remain in the relative paths nor cost them their first
// character.
TEST_F(BackupAssemblyScan, RelativePathsDropTheRootHoweverItIsWritten) {
  auto found = scan({root().string() + "/"});
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_THAT(relative_paths(*found), ::testing::Contains("sub/deep/e\\f.txt"));

  std::vector<ScannedFile> below;
  // The first argument is what paths are made relative to, the second is where the walk starts, so
  // the results keep their "sub/" part.
  ASSERT_TRUE(walk_backup_folder(root(), root() / "sub", below));
  EXPECT_THAT(relative_paths(below), UnorderedElementsAre("sub/d.txt", "sub/deep/e\\f.txt"));
}

TEST_F(BackupAssemblyScan, ChosenFilesKeepTheirNameAndComeInTheGivenOrder) {
  write_text(dir_.path() / "notes.tmp", "12345");
  write_text(dir_.path() / ".profile", "");
  auto found = scan({(dir_.path() / "notes.tmp").string(), (root() / "sub" / "deep").string(),
                     (dir_.path() / ".profile").string()});
  ASSERT_TRUE(found) << found.error().text;
  ASSERT_EQ(found->size(), 3u);
  EXPECT_EQ((*found)[0], (ScannedFile{dir_.path() / "notes.tmp", "notes.tmp", 5}));
  EXPECT_EQ((*found)[1].relative_path, "e\\f.txt");
  EXPECT_EQ((*found)[2], (ScannedFile{dir_.path() / ".profile", ".profile", 0}));
}

// A link to a folder is followed when it is itself the chosen path. Links met during the walk are
// still not entered, so sub/loop adds nothing here.
TEST_F(BackupAssemblyScan, ChosenLinkToAFolderIsWalked) {
  fs::create_directory_symlink(root() / "sub", dir_.path() / "chosen");
  auto found = scan({(dir_.path() / "chosen").string()});
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_THAT(relative_paths(*found), UnorderedElementsAre("d.txt", "deep/e\\f.txt"));
}

// The first path is readable, yet the result is an error and not a partial list.
TEST_F(BackupAssemblyScan, FailuresEndTheWholeScan) {
  const std::string missing = (dir_.path() / "无此文件").string();
  auto not_found = scan({root().string(), missing});
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().kind, ScanError::Kind::not_found);
  EXPECT_EQ(not_found.error().text, "路径不存在或不可访问: " + missing);

  // A link to nothing, and one to itself, cannot be sized: the text says which and why.
  const fs::path self = root() / "sub" / "self";
  // Both rounds use the same link name, first aimed at a missing path and then at itself. The name
  // is not hidden, so the scan has to resolve it to learn the size.
  const std::pair<fs::path, std::string> links[] = {
      {root() / "gone", "无法读取链接指向的文件（路径不存在）: " + self.string()},
      {self, "无法读取链接指向的文件（符号链接层级过多或指向自身）: " + self.string()},
  };
  for (const auto& [target, text] : links) {
    fs::create_symlink(target, self);
    auto broken = scan({root().string()});
    // Removes the link and not its target, and frees the name for the next round's create_symlink.
    fs::remove(self);
    ASSERT_FALSE(broken) << target;
    EXPECT_EQ(broken.error().kind, ScanError::Kind::system);
    EXPECT_EQ(broken.error().text, text);
  }

  // A "folder" that is a file by the time it is walked.
  std::vector<ScannedFile> found;
  // Calls the walk directly, because scan would see that a.txt is a file and never walk it.
  auto not_a_folder = walk_backup_folder(root(), root() / "a.txt", found);
  ASSERT_FALSE(not_a_folder);
  EXPECT_EQ(not_a_folder.error().text,
            "无法读取文件夹（路径中有一级不是文件夹）: " + (root() / "a.txt").string());
}

// Root reads every folder whatever its permissions; this thread gives that right up for one
// scope, as a user's program never had it.
class WithoutReadOverride {
 public:
  WithoutReadOverride() {
    // When the capabilities cannot be read, changed_ stays false and the destructor leaves the
    // thread as it is.
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    // Both rights are in the first of the two 32-bit words. They are cleared from the effective
    // set only; they stay in the permitted set, which is what lets the destructor raise them
    // again.
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    changed_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  // A copy would put the saved rights back a second time, possibly while the original scope still
  // runs.
  WithoutReadOverride(const WithoutReadOverride&) = delete;
  WithoutReadOverride& operator=(const WithoutReadOverride&) = delete;
  ~WithoutReadOverride() {
    if (changed_) (void)::syscall(SYS_capset, &header_, saved_);
  }

 private:
  // Process id 0 means the calling thread. Version 3 of the interface fills two data structures,
  // hence the arrays of two.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool changed_ = false;
};

TEST_F(BackupAssemblyScan, AnUnreadableFolderIsNamedWithItsReason) {
  const fs::path secret = root() / "sub" / "secret";
  write_text(secret / "x.txt", "x");
  // With no permission bits the folder can be neither listed nor entered, which gives the two
  // different failures below.
  fs::permissions(secret, fs::perms::none);
  std::expected<std::vector<ScannedFile>, ScanError> found;
  std::expected<std::vector<ScannedFile>, ScanError> inside;
  {
    // The block keeps the reduced rights to the two scans; the results are declared outside it so
    // they can be checked afterwards.
    const WithoutReadOverride as_a_user;
    found = scan({root().string()});
    inside = scan({(secret / "x.txt").string()});
  }
  // Comes before the assertions, since a failing ASSERT returns at once and would leave the
  // temporary folder with a part that cannot be cleaned up.
  fs::permissions(secret, fs::perms::owner_all);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind, ScanError::Kind::system);
  EXPECT_EQ(found.error().text, "无法读取文件夹（没有访问权限）: " + secret.string());
  // A chosen file behind a folder that cannot be entered is there, but cannot be reached.
  ASSERT_FALSE(inside);
  // The kind of reason matters: a file that cannot be reached must not be reported as one that
  // does not exist.
  EXPECT_EQ(inside.error().text, "无法访问路径（没有访问权限）: " + (secret / "x.txt").string());
}

// A path is repeated up to kEchoChars characters, however long the path the page sent.
TEST(BackupAssemblyScanEcho, PathsInTheTextsAreCut) {
  TempDir dir;
  // The cut keeps 256 bytes and adds the full length. These paths are ASCII, so the cut cannot
  // fall inside a character.
  const auto cut = [](const std::string& path) {
    return path.substr(0, 256) + "…(" + std::to_string(path.size()) + " bytes)";
  };
  // 15 bytes and 60 times 23 make 1395, long enough to be cut but within the system's limits, so
  // the failure is still "does not exist".
  const std::string missing = "/no-such-folder" + repeat("/a-level-of-a-long-path", 60);
  // Longer than the system takes a path or a name to be.
  std::string deep = dir.path().string();
  // Names of 200 bytes are each acceptable, so it is the length of the whole path that is refused.
  // The next path, 10 MiB in one name, breaks the limit on names as well.
  while (deep.size() <= PATH_MAX)
    deep += "/" + std::string(200, 'd');
  const std::string huge = "/" + std::string(10 << 20, 'm');
  const std::pair<std::string, std::string> cases[] = {
      {missing, "路径不存在或不可访问: " + cut(missing)},
      {deep, "无法访问路径（路径过长）: " + cut(deep)},
      {huge, "无法访问路径（路径过长）: " + cut(huge)},
  };
  for (const auto& [path, text] : cases) {
    auto found = scan({path});
    ASSERT_FALSE(found) << path.size();
    EXPECT_EQ(found.error().text, text) << path.size();
  }
}

// Names that are not UTF-8 are legal here; the scan keeps their bytes, so two of them never
// read as one name and the record can tell them apart.
TEST_F(BackupAssemblyScan, NamesThatAreNotUtf8KeepTheirBytes) {
  // The two names differ only in bytes that are invalid as UTF-8. Had the scan replaced those with
  // one common character, both would read the same.
  write_text(root() / "sub" / "r\xe9sum\xe9.txt", "latin-1");
  write_text(root() / "sub" / "r\xe8sum\xe8.txt", "also");
  auto found = scan({(root() / "sub").string()});
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_THAT(relative_paths(*found), UnorderedElementsAre("d.txt", "deep/e\\f.txt",
                                                           "r\xe9sum\xe9.txt", "r\xe8sum\xe8.txt"));
  // The clash check returns an expected without a value, so true means that no two files share a
  // key.
  EXPECT_TRUE(find_object_key_clash(*found, "n", "p/"));
}

// No files is a valid result of a scan, distinct from a path that could not be read.
TEST(BackupAssemblyScanEmpty, AnEmptyFolderIsNoFailure) {
  TempDir dir;
  auto found = scan({dir.path().string()});
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
}

TEST(BackupAssemblyKeys, KeysPrefixNameAndRelativePath) {
  // The prefix is joined as it stands and brings its own slash; the slash after the name and the
  // ".enc" are added.
  EXPECT_EQ(backup_object_key("u/7/", "周报", "docs/a.txt"), "u/7/周报/docs/a.txt.enc");
  // A backslash is a legal character in a file name here and is not turned into a separator.
  EXPECT_EQ(backup_object_key("", "n", "a\\b"), "n/a\\b.enc");
}

// Files from different folders can have the same relative path, and the second would then take the
// first one's key. The text names the later file by its absolute path, so the user can tell which
// choice to drop.
TEST(BackupAssemblyKeys, RefusesTheLaterOfTwoFilesWithOneKey) {
  struct Case {
    std::vector<ScannedFile> files;
    std::expected<void, std::string> result;
  };
  // In the long case the path is "/d/" and 300 letters, 303 bytes, so the 256 that are kept are
  // those 3 and 253 letters. Keys are compared exactly: names differing in case, or in slash
  // against backslash, do not clash.
  const std::vector<Case> cases = {
      {{{"/x/a.txt", "a.txt", 1}, {"/d/a.txt", "a.txt", 2}},
       std::unexpected(std::string("备份路径重复: /d/a.txt"))},
      {{{"/d/sub/x", "sub/x", 1}, {"/e/b", "b", 1}, {"/e/sub/x", "sub/x", 1}},
       std::unexpected(std::string("备份路径重复: /e/sub/x"))},
      {{{"/x/" + std::string(300, 'l'), std::string(300, 'l'), 1},
        {"/d/" + std::string(300, 'l'), std::string(300, 'l'), 1}},
       std::unexpected("备份路径重复: /d/" + std::string(253, 'l') + "…(303 bytes)")},
      {{{"/x/A.txt", "A.txt", 1}, {"/d/a.txt", "a.txt", 1}}, {}},
      {{{"/d/sub/x", "sub/x", 1}, {"/e/sub\\x", "sub\\x", 1}}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_object_key_clash(c.files, "周报", "u/7/"), c.result);
  }
}

TEST(BackupAssemblyStates, NewRecordsArePendingWithKeyChunkAndOwnNonce) {
  const std::vector<ScannedFile> files = {{"/d/docs/a.txt", "docs/a.txt", 1ull << 30},
                                          {"/d/b", "b", 0}};
  const auto states = build_file_upload_states(files, "周报", "u/7/");
  ASSERT_EQ(states.size(), 2u);
  FileUploadState expected;
  expected.relative_path = "docs/a.txt";
  expected.absolute_path = "/d/docs/a.txt";
  expected.original_size = 1ull << 30;
  expected.oss_key = "u/7/周报/docs/a.txt.enc";
  expected.stream_chunk_size = 16 * kMiB;
  // Copied from the result because the test cannot know it in advance; that the two files have
  // different ones is checked at the end.
  expected.nonce_prefix = states[0].nonce_prefix;
  expected.stream_key_version = 1;
  EXPECT_EQ(states[0], expected);
  EXPECT_EQ(states[1].oss_key, "u/7/周报/b.enc");
  EXPECT_NE(states[0].nonce_prefix, states[1].nonce_prefix);
}

// Such a name can stand neither in an object key nor in the record: that file fails alone, from
// the start, and the record shows its name with "?" for each invalid byte.
TEST(BackupAssemblyStates, ANameThatIsNotUtf8FailsItsFileAlone) {
  // The second name has two invalid bytes. In the third, the slash interrupts a three-byte
  // character after its second byte, and a complete character follows.
  const std::vector<ScannedFile> files = {{"/d/ok.txt", "ok.txt", 3},
                                          {"/d/\xff\xfe.txt", "\xff\xfe.txt", 5},
                                          {"/d/\xe4\xb8/\xe5\xa5\xbd", "\xe4\xb8/\xe5\xa5\xbd", 1}};
  const auto states = build_file_upload_states(files, "周报", "u/7/");
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].status, FileUploadStatus::pending());
  EXPECT_FALSE(states[0].unsupported_name);

  // Starts as a copy of the result, so just the fields set below are really checked; the others
  // match by construction.
  FileUploadState expected = states[1];
  expected.relative_path = "??.txt";
  expected.absolute_path = "/d/??.txt";
  expected.oss_key = "u/7/周报/??.txt.enc";
  expected.status = FileUploadStatus::failed("文件名不是有效的 UTF-8 编码，无法备份: /d/??.txt");
  expected.unsupported_name = true;
  expected.original_size = 5;
  EXPECT_EQ(states[1], expected);
  // A cut-off sequence: each of its bytes shows as "?", the valid character after it stays.
  EXPECT_EQ(states[2].status, FileUploadStatus::failed("文件名不是有效的 UTF-8 编码，无法备份: /d/?"
                                                       "?/好"));
  EXPECT_TRUE(states[2].unsupported_name);

  BackupState state;
  state.task_id = "t-1";
  state.files = states;
  TempDir dir;
  // Saving refuses a path with invalid UTF-8, so this passes only if the replaced names went into
  // the record.
  EXPECT_TRUE(save_backup_state(dir.path(), state));
}

// The storage takes keys of at most 1023 bytes; a longer key fails its file alone, from the
// start, so nothing of it is sent and no retry tries it again.
TEST(BackupAssemblyStates, AKeyLongerThanTheStorageTakesFailsItsFileAlone) {
  // "u/7/" "周报" "/" and ".enc" are 15 bytes of every key.
  const std::string fits(1023 - 15, 'f');
  // One byte more than the longest name that fits, which gives a key of 1024 bytes.
  const std::string over(1024 - 15, 'o');
  // Bytes count, not characters: 337 Chinese characters are 1011 bytes.
  const std::string chinese = repeat("长", 337);
  const std::vector<ScannedFile> files = {
      {"/d/" + fits, fits, 1}, {"/d/" + over, over, 2}, {"/d/" + chinese, chinese, 3}};
  const auto states = build_file_upload_states(files, "周报", "u/7/");
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].oss_key.size(), 1023u);
  EXPECT_EQ(states[0].status, FileUploadStatus::pending());
  EXPECT_FALSE(states[0].unsupported_name);

  // The size in the text is that of the complete key, with prefix, backup name and ending, not of
  // the file's own path.
  const auto refused = [](std::size_t bytes) {
    return FileUploadStatus::failed(
        "文件路径过长：备份后的存储路径为 " + std::to_string(bytes) +
        " 字节，云存储最多接受 1023 字节，请缩短文件夹或文件名后再备份");
  };
  FileUploadState expected = states[1];
  expected.relative_path = over;
  expected.absolute_path = "/d/" + over;
  expected.original_size = 2;
  expected.oss_key = "u/7/周报/" + over + ".enc";
  expected.status = refused(1024);
  // The flag is also set for a name that is valid UTF-8 but makes too long a key.
  expected.unsupported_name = true;
  EXPECT_EQ(states[1], expected);
  // 1011 bytes of name and the 15 around it make 1026, although the name has just 337 characters.
  EXPECT_EQ(states[2].status, refused(1026));
  EXPECT_TRUE(states[2].unsupported_name);

  EXPECT_EQ(object_key_too_long(std::string(1023, 'k')), std::nullopt);
  EXPECT_EQ(object_key_too_long(std::string(1024, 'k')), refused(1024).message);
}

TEST(BackupAssemblyStates, ChunkSizeKeepsEveryFileWithin9000Parts) {
  // The chunk is 16 MiB until 9000 of them no longer hold the file, then the size is divided by
  // 9000 and rounded up to a whole MiB. For 200 GiB that is about 23.9 million bytes a part, so 23
  // MiB, or 24117248. The largest chunk is 4095 MiB, because 4096 MiB is 2^32 and does not fit in
  // 32 bits.
  const std::vector<std::pair<std::uint64_t, std::uint32_t>> cases = {
      {0, 16 * kMiB},
      {1ull << 30, 16 * kMiB},
      {9000 * 16 * kMiB, 16 * kMiB},
      {9000 * 16 * kMiB + 1, 17 * kMiB},
      {200ull << 30, 24117248},
      {9000ull * 4293918720ull, 4293918720u},
      // Beyond what a 32-bit chunk can serve: kept as 0, which no upload accepts.
      {9000ull * 4293918720ull + 1, 0},
  };
  for (const auto& [size, chunk] : cases) {
    const auto states =
        build_file_upload_states(std::vector<ScannedFile>{{"/a", "a", size}}, "n", "");
    EXPECT_EQ(states[0].stream_chunk_size, chunk) << size;
  }
}

// Sets nothing but the prefix, the one part of the client that shows in the assembled state.
std::shared_ptr<const OssClient> client_with_prefix(std::string prefix) {
  StsInput sts;
  sts.prefix = std::move(prefix);
  return std::make_shared<const OssClient>(OssClient::create(std::move(sts)));
}

TEST(BackupAssemblyTask, AssemblesAFreshStateUnderTheClientPrefix) {
  // The same 32 bytes build the key handed over, the key compared afterwards and the expected key
  // check.
  const std::uint8_t key_bytes[32] = {7};
  auto task = build_backup_task(
      "t-1", "周报", client_with_prefix("u/7/"), SecretBytes(std::span(key_bytes)), "/state",
      {{"/d/a", "a", 10}, {"/d/s/b", "s/b", 32}}, BackupRetention{"inst", "weekly"});
  ASSERT_TRUE(task);
  EXPECT_FALSE(task->is_cancelled());
  EXPECT_EQ(task->state_folder(), "/state");
  EXPECT_EQ(task->master_key(), SecretBytes(std::span(key_bytes)));
  task->with_state([&](const BackupState& s) {
    EXPECT_EQ(s.task_id, "t-1");
    EXPECT_EQ(s.backup_name, "周报");
    EXPECT_EQ(s.retention, (BackupRetention{"inst", "weekly"}));
    // The total is the sum of the scanned sizes, 10 and 32.
    EXPECT_EQ(s.total_bytes, 42u);
    EXPECT_EQ(s.uploaded_bytes, 0u);
    ASSERT_EQ(s.files.size(), 2u);
    EXPECT_EQ(s.files[1].oss_key, "u/7/周报/s/b.enc");
    EXPECT_EQ(s.key_check, master_key_check(key_bytes));
  });
}

TEST(BackupAssemblyTask, ARestoredTaskKeepsItsStateAndGetsItsOwnFlag) {
  auto first = build_backup_task("t-1", "n", client_with_prefix("p/"), SecretBytes(32), "/s",
                                 {{"/d/a", "a", 10}}, std::nullopt);
  // Cancelled before the state is copied, so a flag carried along in the state would show up in
  // the restored task.
  first->request_cancel();
  BackupState saved = first->with_state([](const BackupState& s) { return s; });
  // Makes the saved state differ from a freshly built one, so the final comparison fails if
  // restoring starts the count again.
  saved.uploaded_bytes = 10;
  auto resumed = restore_backup_task(saved, client_with_prefix("p/"), SecretBytes(32), "/s");
  EXPECT_TRUE(first->is_cancelled());
  EXPECT_FALSE(resumed->is_cancelled());
  EXPECT_EQ(resumed->with_state([](const BackupState& s) { return s; }), saved);
}

}  // namespace
}  // namespace veltrin
