/*
 * Exercises the desktop entry that starts the program at login: turning it on, reading its state,
 * quoting its command line and reporting errors. The fixture points XDG_CONFIG_HOME into a
 * temporary folder, so the entry for the current user lands there and not in the real
 * configuration. Other tests build an entry for the same file with an executable and arguments of
 * their own. They call enable or write the file by hand, then compare its text or ask is_enabled.
 */
#include "platform/autostart_entry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace veltrin::platform {
namespace {

using veltrin::testing::read_text;
using veltrin::testing::ScopedEnv;
using veltrin::testing::TempDir;
using veltrin::testing::write_text;

namespace fs = std::filesystem;

// Gives the first Exec line without its line break, or an empty string if there is none, which
// then fails the caller's comparison.
std::string exec_line(const std::string& content) {
  std::istringstream in(content);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Exec=")) return line;
  }
  return "";
}

class AutostartEntryTest : public ::testing::Test {
 protected:
  // With an empty path the folder below would be relative, and the tests would write into the
  // working directory.
  void SetUp() override { ASSERT_FALSE(temp_.path().empty()); }

  // The fixture doesn't create this folder, so tests that begin with enable also show that enable
  // makes it.
  fs::path autostart_folder() const { return temp_.path() / "config" / "autostart"; }
  AutostartEntry entry(fs::path executable = "/opt/veltrin/bin/veltrin",
                       std::vector<std::string> arguments = {"--autostart"}) const {
    return AutostartEntry(autostart_folder() / "Veltrin.desktop", std::move(executable),
                          std::move(arguments));
  }

  TempDir temp_;
  // Declared after temp_ because its value is made from that path.
  ScopedEnv config_{"XDG_CONFIG_HOME", (temp_.path() / "config").string()};
};

TEST_F(AutostartEntryTest, CurrentUserEntryGoesFromOffToOn) {
  const auto entry = AutostartEntry::for_current_user();
  ASSERT_TRUE(entry.has_value()) << entry.error();
  EXPECT_EQ(entry->entry_file(), autostart_folder() / "Veltrin.desktop");

  // No file exists yet: that reads as off, not as an error.
  const auto before = entry->is_enabled();
  ASSERT_TRUE(before.has_value()) << before.error();
  EXPECT_FALSE(*before);

  const auto enabled = entry->enable();
  ASSERT_TRUE(enabled.has_value()) << enabled.error();
  const auto after = entry->is_enabled();
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_TRUE(*after);
  // The path before the argument is that of the running test program, which varies, so only the
  // end is compared.
  EXPECT_TRUE(exec_line(read_text(entry->entry_file())).ends_with(" --autostart"));
}

TEST_F(AutostartEntryTest, WritesDesktopEntry) {
  const auto e = entry();
  ASSERT_TRUE(e.enable().has_value());
  EXPECT_EQ(read_text(e.entry_file()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Veltrin\n"
            "Exec=/opt/veltrin/bin/veltrin --autostart\n"
            "X-GNOME-Autostart-enabled=true\n"
            "Terminal=false\n");
}

// Special characters are escaped twice, once for the quoted argument and once for the string value
// in the file. A $ becomes \$ and then \\$; a backslash becomes two and then four. A percent sign
// is doubled, which by itself needs no quotes. An empty argument is written as "" so that it isn't
// lost.
TEST_F(AutostartEntryTest, QuotesExecArguments) {
  const struct {
    std::string executable;
    std::vector<std::string> arguments;
    std::string expected;
  } cases[] = {
      {R"(/opt/My Apps/a$b%c\d/veltrin)",
       {"--autostart"},
       R"(Exec="/opt/My Apps/a\\$b%%c\\\\d/veltrin" --autostart)"},
      {"/opt/veltrin", {"100%", ""}, R"(Exec=/opt/veltrin 100%% "")"},
      {"/opt/veltrin", {R"(say "hi" `now`)"}, R"(Exec=/opt/veltrin "say \\"hi\\" \\`now\\`")"},
      {"/opt/veltrin",
       {"it's", "~/x", "a;b", "a\tb"},
       "Exec=/opt/veltrin \"it's\" \"~/x\" \"a;b\" \"a\tb\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const auto e = entry(c.executable, c.arguments);
    const auto enabled = e.enable();
    ASSERT_TRUE(enabled.has_value()) << enabled.error();
    EXPECT_EQ(exec_line(read_text(e.entry_file())), c.expected);
  }
}

TEST_F(AutostartEntryTest, RefusesWhatExecCannotCarry) {
  // A line break would end the Exec line early. The last argument is built with its length, 12,
  // because the literal would otherwise stop at the NUL and become the acceptable "--auto".
  const struct {
    std::string executable;
    std::vector<std::string> arguments;
  } cases[] = {
      {"/opt/new\nline/veltrin", {"--autostart"}},
      {"/opt/veltrin", {"--auto\nstart"}},
      {"/opt/veltrin", {std::string("--auto\0start", 12)}},
  };
  for (const auto& c : cases) {
    const auto e = entry(c.executable, c.arguments);
    EXPECT_FALSE(e.enable().has_value());
    // The refusal must come before anything is written, so not even a partial entry may be left.
    EXPECT_FALSE(fs::exists(e.entry_file()));
  }
}

TEST_F(AutostartEntryTest, DesktopSwitchOffCountsAsOffUntilEnabledAgain) {
  // Either key alone turns the entry off, also with CRLF line ends and spaces around the equals
  // sign. A comment line or a key in another group has no effect, and with neither key set the
  // entry is on.
  const struct {
    std::string content;
    bool on;
  } cases[] = {
      {"[Desktop Entry]\nExec=/opt/veltrin\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=/opt/veltrin\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\r\nHidden = true\r\n", false},
      {"[Desktop Entry]\nHidden=false\nX-GNOME-Autostart-enabled=true\n", true},
      {"[Desktop Entry]\n# Hidden=true\n", true},
      {"[Desktop Entry]\nExec=/opt/veltrin\n[Desktop Action quit]\nHidden=true\n", true},
  };
  const auto e = entry();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_text(e.entry_file(), c.content);
    const auto state = e.is_enabled();
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_EQ(*state, c.on);

    // Runs for the entries that are already on as well: enabling again must succeed and leave them
    // on.
    ASSERT_TRUE(e.enable().has_value());
    const auto again = e.is_enabled();
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_TRUE(*again);
  }
}

TEST_F(AutostartEntryTest, UnreadableEntryIsAnError) {
  const auto e = entry();
  // Makes a folder where the file should be. Something is there but can't be read as an entry, so
  // the answer must be an error and not "off".
  fs::create_directories(e.entry_file());
  const auto state = e.is_enabled();
  ASSERT_FALSE(state.has_value());
  EXPECT_NE(state.error().find(e.entry_file().string()), std::string::npos) << state.error();
}

TEST_F(AutostartEntryTest, EnableFailsWhenFolderCannotBeCreated) {
  // A plain file takes the folder's place, so the folder can't be made.
  write_text(autostart_folder(), "not a folder");
  const auto e = entry();
  const auto enabled = e.enable();
  ASSERT_FALSE(enabled.has_value());
  EXPECT_NE(enabled.error().find(autostart_folder().string()), std::string::npos)
      << enabled.error();

  // Reading the state is more lenient than enabling: with a plain file in the path there can be no
  // entry, which counts as off.
  const auto state = e.is_enabled();
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_FALSE(*state);
}

}  // namespace
}  // namespace veltrin::platform
