/*
 * Checks that SourceRecheck hashes the file as it stands when finish() is called, reads no further
 * than read_up_to() has allowed, and can be dropped unfinished. The fixture writes a file of a
 * little over 2 MiB; each test opens it, allows the first MiB at most, changes the rest through
 * the path and compares the outcome with a digest of the expected bytes.
 */
#include "backup/source_recheck.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "crypto/digest.h"
#include "test_support.h"
#include "util/encoding.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// Crosses the 1 MiB read boundary twice and ends mid-read.
std::string content_of_size(std::size_t size) {
  std::string text(size, '\0');
  // Gives only 'a' to 'w', so the '!' and '#' written by the tests differ from whatever byte they
  // replace.
  for (std::size_t i = 0; i < size; ++i)
    text[i] = static_cast<char>('a' + i % 23);
  return text;
}

void overwrite(const fs::path& path, std::size_t offset, std::string_view bytes) {
  // Opening with in as well as out keeps the existing bytes; out alone would truncate the file.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class SourceRecheckTest : public ::testing::Test {
 protected:
  void SetUp() override { write_text(path_, content_); }

  SourceFile open_source() {
    auto file = SourceFile::open(path_);
    EXPECT_TRUE(file) << file.error();
    return std::move(*file);
  }

  // Must stay declared before path_, whose initializer uses it.
  TempDir dir_;
  fs::path path_ = dir_ / "source.bin";
  std::string content_ = content_of_size((2 << 20) + 12345);
};

TEST_F(SourceRecheckTest, ProvesWhatTheFileHoldsAtTheEnd) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::expected<std::string, std::string> expected;
  };
  const std::string same = sha256_hex(as_bytes(content_));
  const std::string last_changed = [&] {
    std::string changed = content_;
    changed.back() = '!';
    return sha256_hex(as_bytes(changed));
  }();
  const Case cases[] = {
      {"unchanged", [](const fs::path&) {}, same},
      {"last byte changed", [&](const fs::path& p) { overwrite(p, content_.size() - 1, "!"); },
       last_changed},
      {"grown by one byte",
       [](const fs::path& p) { std::ofstream(p, std::ios::app | std::ios::binary) << 'x'; },
       std::unexpected(std::string(kSourceSizeChanged))},
      {"shrunk", [&](const fs::path& p) { fs::resize_file(p, content_.size() - 1); },
       std::unexpected(std::string(kSourceContentChanged))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(path_, content_);
    SourceFile source = open_source();
    SourceRecheck recheck(source, content_.size());
    // The changes in the table touch only bytes past this first MiB, so finish() is the call that
    // has to notice them.
    recheck.read_up_to(1 << 20);
    c.change(path_);
    EXPECT_EQ(recheck.finish(), c.expected);
  }
}

TEST_F(SourceRecheckTest, NeverReadsAheadOfTheParts) {
  SourceFile source = open_source();
  SourceRecheck recheck(source, content_.size());
  recheck.read_up_to(1 << 20);
  // Time enough to run ahead, were it to: the byte it may not read yet changes after.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  overwrite(path_, (1 << 20) + 10, "#");
  std::string changed = content_;
  // The same offset as in the file, ten bytes past the allowed MiB. Had that byte been read early,
  // the digest would still hold the old 'q' there.
  changed[(1 << 20) + 10] = '#';
  EXPECT_EQ(recheck.finish(), sha256_hex(as_bytes(changed)));
}

TEST_F(SourceRecheckTest, AnUnfinishedCheckEndsWithItsOwner) {
  SourceFile source = open_source();
  { SourceRecheck recheck(source, content_.size()); }
  {
    SourceRecheck recheck(source, content_.size());
    recheck.read_up_to(1 << 20);
  }
  SUCCEED();
}

}  // namespace
}  // namespace veltrin
