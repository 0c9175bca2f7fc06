/*
 * Checks the guard that proves a source file is still the one recorded earlier. It goes from the
 * required hash to the size and then to the content, hashing the whole file, and returns the
 * digest or a fixed refusal text. On success the file is back at its start and keeps a snapshot,
 * against which unchanged_since can later compare without another hash. One test source changes
 * the file in the middle of a check, to reach the gap between querying the metadata and reading.
 */
#include "backup/source_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "crypto/digest.h"
#include "test_support.h"
#include "util/encoding.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Crosses the 1 MiB read boundary twice and ends mid-read.
std::string content_of_size(std::size_t size) {
  // Letters repeat every 23 bytes, which does not divide 1 MiB: the first block starts with "a",
  // the second with "g". Blocks read twice or in the wrong order therefore change the digest.
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    text[i] = static_cast<char>('a' + i % 23);
  return text;
}

std::string upper(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

SourceFile open_source(const fs::path& path) {
  auto file = SourceFile::open(path);
  EXPECT_TRUE(file) << file.error();
  return std::move(*file);
}

std::string first_byte(SourceFile& file) {
  std::uint8_t byte = 0;
  // A failed read or the end of the file gives an empty string, which cannot equal the one byte
  // that callers expect.
  auto n = file.read({&byte, 1});
  if (!n || *n != 1) return {};
  return std::string(1, static_cast<char>(byte));
}

void set_mtime(const fs::path& path, std::int64_t seconds, long nanoseconds) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  // The first entry is the access time, left alone by UTIME_OMIT; the second sets the modification
  // time down to the nanosecond.
  const timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
  ASSERT_EQ(::futimens(fd.get(), times), 0) << std::strerror(errno);
}

class SourceGuardTest : public ::testing::Test {
 protected:
  void SetUp() override { write_text(path_, content_); }

  TempDir dir_;
  // Members are initialised in the order they are declared, so dir_ must stay above path_, and
  // content_ above digest_.
  fs::path path_ = dir_ / "source.bin";
  // 2097152 + 12345 = 2109497 bytes.
  std::string content_ = content_of_size((2 << 20) + 12345);
  std::string digest_ = sha256_hex(as_bytes(content_));
};

TEST_F(SourceGuardTest, ChecksInTheirOrder) {
  struct Case {
    const char* name;
    std::string hash;
    std::uint64_t size;
    bool required;
    std::expected<std::string, std::string> expected;
  };
  const std::uint64_t size = content_.size();
  const std::string other = sha256_hex(as_bytes(std::string("other")));
  // Cases that break two rules at once pin the order: a missing required hash is reported before a
  // wrong size, and a wrong size before a wrong hash. The stored hash is compared exactly, so the
  // same digest in upper case is refused. When no hash is stored and none is required, the
  // computed digest is the result.
  const Case cases[] = {
      {"required hash missing", "", size, true, std::unexpected(std::string(kSourceHashMissing))},
      {"required before size", "", size + 1, true,
       std::unexpected(std::string(kSourceHashMissing))},
      {"file one byte longer", digest_, size - 1, false,
       std::unexpected(std::string(kSourceSizeChanged))},
      {"file one byte shorter", digest_, size + 1, true,
       std::unexpected(std::string(kSourceSizeChanged))},
      {"size before hash", other, size + 1, true, std::unexpected(std::string(kSourceSizeChanged))},
      {"stored hash differs", other, size, false,
       std::unexpected(std::string(kSourceContentChanged))},
      {"upper-case hash", upper(digest_), size, true,
       std::unexpected(std::string(kSourceContentChanged))},
      {"no hash stored", "", size, false, digest_},
      {"hash matches", digest_, size, true, digest_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened again for each case, since a check reads the file and leaves a snapshot in it.
    SourceFile file = open_source(path_);
    EXPECT_EQ(check_source_unchanged(c.hash, c.size, file, c.required), c.expected);
  }
}

TEST_F(SourceGuardTest, MissingRequiredHashTouchesNothing) {
  SourceFile file = open_source(path_);
  std::uint8_t skip[3];
  // Moves the position to 3, so that any rewind or read by the guard would show in the byte read
  // afterwards.
  ASSERT_EQ(file.read(skip), 3u);

  EXPECT_FALSE(check_source_unchanged("", content_.size(), file, true));
  EXPECT_FALSE(file.snapshot());
  EXPECT_EQ(first_byte(file), content_.substr(3, 1));
}

TEST_F(SourceGuardTest, SuccessLeavesTheFileAtTheStart) {
  SourceFile file = open_source(path_);
  std::uint8_t skip[7];
  ASSERT_EQ(file.read(skip), 7u);

  // The digest covers the whole file although seven bytes were already read, so the guard must
  // rewind before hashing as well as afterwards.
  ASSERT_EQ(check_source_unchanged(digest_, content_.size(), file, true), digest_);
  EXPECT_EQ(first_byte(file), content_.substr(0, 1));
  ASSERT_TRUE(file.snapshot());
  EXPECT_EQ(file.snapshot()->size, content_.size());
}

TEST(SourceGuard, EmptyFileGivesTheDigestOfNoBytes) {
  TempDir dir;
  write_text(dir / "empty", "");
  SourceFile file = open_source(dir / "empty");
  EXPECT_EQ(check_source_unchanged("", 0, file, false), std::string(kEmptySha256));
  EXPECT_EQ(check_source_unchanged(kEmptySha256, 0, file, true), std::string(kEmptySha256));
}

TEST(SourceGuard, ReadFailureIsTheSystemTextAlone) {
  TempDir dir;
  // A directory can be opened for reading, but reading from it fails with EISDIR.
  SourceFile file = open_source(dir.path());
  struct stat info {};
  // The directory's real size is passed on so that the size check succeeds and the read is what
  // fails.
  ASSERT_EQ(::fstat(file.fd(), &info), 0);
  EXPECT_EQ(check_source_unchanged("", static_cast<std::uint64_t>(info.st_size), file, false),
            std::unexpected(std::string(std::strerror(EISDIR))));
}

// Another program changes the file between the metadata query and the reads.
class ChangingSource : public SourceFile {
 public:
  ChangingSource(SourceFile file, std::function<void()> change)
      : SourceFile(std::move(file)), change_(std::move(change)) {}

  std::expected<SourceSnapshot, std::string> take_snapshot() override {
    // The snapshot is taken before the change, so the guard gets metadata of the old file and then
    // reads the new one.
    auto taken = SourceFile::take_snapshot();
    change_();
    return taken;
  }

 private:
  std::function<void()> change_;
};

TEST_F(SourceGuardTest, ChangeDuringTheReadIsCaught) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string_view expected;
  };
  // No hash is stored, so the reads alone must reveal the change. The extra byte is reported as a
  // changed size, and content that ends early as changed content.
  const Case cases[] = {
      {"grows", [&] { std::ofstream(path_, std::ios::binary | std::ios::app) << "x"; },
       kSourceSizeChanged},
      {"shrinks", [&] { fs::resize_file(path_, content_.size() - 1); }, kSourceContentChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case altered the file, so it is written again in full.
    write_text(path_, content_);
    ChangingSource file(open_source(path_), c.change);
    EXPECT_EQ(check_source_unchanged("", content_.size(), file, false),
              std::unexpected(std::string(c.expected)));
  }
}

TEST_F(SourceGuardTest, UnchangedSinceSeesAppendsAndRewrites) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string_view refusal;  // empty: unchanged
  };
  const Case cases[] = {
      {"untouched", [] {}, {}},
      {"appended", [&] { std::ofstream(path_, std::ios::binary | std::ios::app) << "x"; },
       kSourceSizeChanged},
      {"same size, new time",
       [&] {
         // Upper case keeps the length, which leaves the size check nothing to find.
         write_text(path_, upper(content_));
         // Only one nanosecond after the time set before the check, so comparing whole seconds
         // would miss the rewrite.
         set_mtime(path_, 1700000000, 2);
       },
       kSourceContentChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(path_, content_);
    set_mtime(path_, 1700000000, 1);
    SourceFile file = open_source(path_);
    // This check also takes the snapshot that unchanged_since needs below.
    ASSERT_TRUE(check_source_unchanged(digest_, content_.size(), file, true));
    c.change();
    const auto result = file.unchanged_since(*file.snapshot());
    if (c.refusal.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      EXPECT_EQ(result, std::unexpected(std::string(c.refusal)));
    }
  }
}

}  // namespace
}  // namespace veltrin
