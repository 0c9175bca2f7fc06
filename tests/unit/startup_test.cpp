/*
 * Tests how an autostart launch is recognised from the arguments and how ensure_autostart_enabled
 * treats an entry that is off, on or broken. The fixture sends the log to a file in a temporary
 * folder, and run() returns that file's text, so a test can judge both the entry written and the
 * warnings logged.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include "test_support.h"
#include "util/logging.h"

namespace veltrin {
namespace {

using testing::read_text;
using testing::TempDir;

// An argument counts at any position, but only if it equals --autostart as a whole, in that case
// and with nothing after it.
TEST(Startup, AutostartLaunchNeedsTheExactArgument) {
  using Args = std::vector<std::string>;
  const std::pair<Args, bool> cases[] = {
      {{"veltrin"}, false},
      {{"veltrin", "--autostart"}, true},
      {{"veltrin", "--minimized", "--autostart", "x"}, true},
      {{"--autostart"}, true},  // the program name is looked at too
      {{"veltrin", "--autostart=1"}, false},
      {{"veltrin", "--AUTOSTART"}, false},
      {{"veltrin", "-autostart"}, false},
      {{"veltrin", "--autostart "}, false},
  };
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(is_autostart_launch(args), expected) << ::testing::PrintToString(args);
  }
}

// Runs ensure_autostart_enabled against an entry in a temporary folder and returns what it logged.
class EnsureAutostart : public ::testing::Test {
 protected:
  void SetUp() override {
    log::Config config;
    config.console = log::Console::none;
    config.file = dir_ / "test.log";
    ASSERT_TRUE(log::init(config));
  }
  void TearDown() override { log::shutdown(); }

  std::string run(const std::filesystem::path& entry_file) {
    const platform::AutostartEntry entry(entry_file, "/opt/veltrin/veltrin", {"--autostart"});
    ensure_autostart_enabled(entry);
    // Returns the whole log so far, not just what this call added: lines from earlier runs in the
    // same test are still in it.
    return read_text(dir_ / "test.log");
  }

  TempDir dir_;
};

TEST_F(EnsureAutostart, SwitchesOnWhenOffAndLeavesAnEnabledEntryAlone) {
  const auto entry = dir_ / "autostart" / "Veltrin.desktop";
  EXPECT_EQ(run(entry), "");
  const std::string written = read_text(entry);
  EXPECT_NE(written.find("--autostart"), std::string::npos);

  // The added line shows whether the second run rewrites the file, which would lose it.
  testing::write_text(entry, written + "# the user's own line\n");
  EXPECT_EQ(run(entry), "");
  EXPECT_EQ(read_text(entry), written + "# the user's own line\n");
}

TEST_F(EnsureAutostart, FailuresAreOneWarningEach) {
  // An entry that cannot be read: the status cannot be inspected.
  std::filesystem::create_directories(dir_ / "unreadable" / "Veltrin.desktop");
  // A directory stands where the entry file should be.
  const std::string inspect = run(dir_ / "unreadable" / "Veltrin.desktop");
  EXPECT_NE(inspect.find("[veltrin][WARN] failed to inspect autostart status error="),
            std::string::npos)
      << inspect;
  EXPECT_EQ(std::count(inspect.begin(), inspect.end(), '\n'), 1);

  // A plain file where the autostart folder belongs: enabling fails.
  testing::write_text(dir_ / "blocked", "");
  const std::string enable = run(dir_ / "blocked" / "Veltrin.desktop");
  EXPECT_NE(enable.find("[veltrin][WARN] failed to enable autostart error="), std::string::npos)
      << enable;
  // Two lines because the log still holds the warning from the first half; this run added just
  // one.
  EXPECT_EQ(std::count(enable.begin(), enable.end(), '\n'), 2);
}

}  // namespace
}  // namespace veltrin
