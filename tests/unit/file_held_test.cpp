/*
 * Checks how a file that another descriptor has open for writing is told apart from one that is
 * closed, absent or no regular file. Both tests put a real path in a temporary folder and ask
 * open_unless_held and file_writers about it. The first depends on file leases and skips itself
 * where leases_work finds none.
 */
#include "platform/file_held.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/file_access.h"
#include "test_support.h"

namespace veltrin {
namespace {

// Leases need a file system that keeps them (not every overlay does).
bool leases_work(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // The kernel grants a read lease only while nothing has the file open for writing, so this probe
  // has to run before the test opens its writer.
  if (::fcntl(fd.get(), F_SETLEASE, F_RDLCK) != 0) return false;
  (void)::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
  return true;
}

TEST(FileHeld, AFileOpenForWritingIsHeldUntilItIsClosed) {
  testing::TempDir dir;
  const auto path = dir / "db.bak";
  testing::write_text(path, "backup");
  if (!leases_work(path)) GTEST_SKIP() << "no file leases on this file system";

  {
    // The inner scope closes this descriptor, so the same path is asked about again below with no
    // writer.
    UniqueFd writer(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(writer.valid());
    auto held = platform::open_unless_held(path);
    ASSERT_FALSE(held);
    EXPECT_TRUE(held.error().still_held);
    EXPECT_EQ(platform::file_writers(path), platform::Writers::writing);
  }
  EXPECT_TRUE(platform::open_unless_held(path));
  EXPECT_EQ(platform::file_writers(path), platform::Writers::none);
  EXPECT_EQ(platform::file_writers(dir / "absent.bak"), platform::Writers::unknown);

  auto missing = platform::open_unless_held(dir / "absent.bak");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().still_held);
}

// A FIFO where a backup file is expected, with no writer: every look at it answers at once.
TEST(FileHeld, AFifoIsNoFileAndIsNeverWaitedOn) {
  testing::TempDir dir;
  const auto path = dir / "Sales_full_20250105_090012.bak";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto opened = platform::open_unless_held(path);
  ASSERT_FALSE(opened);
  EXPECT_FALSE(opened.error().still_held);
  EXPECT_EQ(opened.error().text, platform::kNotARegularFile);
  EXPECT_EQ(platform::file_writers(path), platform::Writers::not_a_file);
  EXPECT_EQ(platform::read_refusal(path), std::nullopt);
}

}  // namespace
}  // namespace veltrin
