/*
 * Checks how the base folders are derived from environment variables and, when HOME is of no use,
 * from the account's passwd entry. The tests set the variables through ScopedEnv, call the folder
 * functions and compare the paths, with std::nullopt standing for an unset variable.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "test_support.h"

namespace veltrin::platform {
namespace {

using veltrin::testing::ScopedEnv;

// Looks up the home of the real user id, so the expected path fits whatever account runs the
// tests. An empty string means no entry or no home folder; the caller has to rule it out first, or
// it would expect the bare relative path .local/share.
std::string passwd_home() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

struct BaseCase {
  std::optional<std::string> xdg;
  std::string expected;
};

TEST(FoldersTest, BaseFoldersFollowXdgOnlyWhenAbsolute) {
  const BaseCase data_cases[] = {
      {"/srv/xdg/data", "/srv/xdg/data"},
      {"relative/data", "/home/ann/.local/share"},
      {"", "/home/ann/.local/share"},
      {std::nullopt, "/home/ann/.local/share"},
  };
  const BaseCase config_cases[] = {
      {"/srv/xdg/config", "/srv/xdg/config"},
      {"relative/config", "/home/ann/.config"},
      {"", "/home/ann/.config"},
      {std::nullopt, "/home/ann/.config"},
  };
  // One absolute HOME serves both loops, which gives refused values a known fallback:
  // relative/data ends in /home/ann/.local/share and relative/config in /home/ann/.config.
  ScopedEnv home("HOME", "/home/ann");
  for (const auto& c : data_cases) {
    SCOPED_TRACE(c.xdg.value_or("<unset>"));
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    const auto data = data_home();
    ASSERT_TRUE(data.has_value()) << data.error();
    EXPECT_EQ(*data, c.expected);
  }
  for (const auto& c : config_cases) {
    SCOPED_TRACE(c.xdg.value_or("<unset>"));
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    const auto config = config_home();
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(*config, c.expected);
  }
}

TEST(FoldersTest, HomeComesFromAccountWhenEnvironmentGivesNoAbsoluteFolder) {
  const std::string account_home = passwd_home();
  ASSERT_FALSE(account_home.empty());
  // XDG_DATA_HOME must be unset here: an absolute value from the surrounding environment would
  // decide the result before HOME or the account mattered.
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  for (const std::optional<std::string>& value :
       {std::optional<std::string>("relative/home"), std::optional<std::string>(""),
        std::optional<std::string>()}) {
    SCOPED_TRACE(value.value_or("<unset>"));
    ScopedEnv home("HOME", value);
    const auto data = data_home();
    ASSERT_TRUE(data.has_value()) << data.error();
    EXPECT_EQ(*data, std::filesystem::path(account_home) / ".local" / "share");
  }
}

TEST(FoldersTest, AppDataFoldersSitInDataHome) {
  ScopedEnv home("HOME", "/home/ann");
  ScopedEnv xdg("XDG_DATA_HOME", "/srv/xdg/data");
  // Roaming and local data share one folder, so a file name used in both means the same file.
  const auto roaming = roaming_app_data_dir();
  const auto local = local_app_data_dir();
  ASSERT_TRUE(roaming.has_value()) << roaming.error();
  ASSERT_TRUE(local.has_value()) << local.error();
  EXPECT_EQ(*roaming, "/srv/xdg/data/com.veltrin.app");
  EXPECT_EQ(*local, "/srv/xdg/data/com.veltrin.app");
}

TEST(FoldersTest, LocalAppDataEnvOnlyWhenAbsolute) {
  const struct {
    std::optional<std::string> value;
    std::optional<std::filesystem::path> expected;
  } cases[] = {
      {"/mnt/c/Users/ann/AppData/Local", "/mnt/c/Users/ann/AppData/Local"},
      {"", std::nullopt},
      {"AppData/Local", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env("LOCALAPPDATA", c.value);
    // There is no fallback as there is for the XDG folders: an empty, relative or unset value
    // gives std::nullopt.
    EXPECT_EQ(local_app_data_env(), c.expected);
  }
}

}  // namespace
}  // namespace veltrin::platform
