#include "download/restore_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support.h"

namespace veltrin {
namespace {

using testing::mode_of;
using testing::ScopedUmask;

// Restored plaintext is read by nobody but its owner until the restore is whole, whatever the
// umask and whatever stood at the path before; the finished file has the mode a new file gets.
TEST(FileRecordSink, PlaintextIsOwnerOnlyUntilFinished) {
  struct Case {
    mode_t umask_value;
    bool existed;
    mode_t finished;
  };
  for (const Case& c :
       {Case{0, false, 0666}, Case{0, true, 0666}, Case{022, false, 0644}, Case{077, true, 0600}}) {
    testing::TempDir dir;
    const ScopedUmask mask(c.umask_value);
    const auto path = dir / "report.t.restore.tmp";
    if (c.existed) {
      testing::write_text(path, "an older attempt");
      ::chmod(path.c_str(), 0666);
    }
    FileRecordSink sink(path);
    ASSERT_TRUE(sink.begin());
    EXPECT_EQ(mode_of(path), 0600u) << c.umask_value;
    const std::uint8_t data[] = {'p', 'l', 'a', 'i', 'n'};
    ASSERT_TRUE(sink.write(data));
    EXPECT_EQ(mode_of(path), 0600u);
    ASSERT_TRUE(sink.finish());
    EXPECT_EQ(mode_of(path), c.finished) << c.umask_value;
    EXPECT_EQ(testing::read_text(path), "plain");
  }
}

}  // namespace
}  // namespace veltrin
