/*
 * Checks the order in which the computer's name is looked up: COMPUTERNAME, then HOSTNAME, then
 * the system's host name.
 */
#include "platform/computer_name.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "test_support.h"

namespace veltrin::platform {
namespace {

using veltrin::testing::ScopedEnv;

TEST(ComputerNameTest, PrefersComputerNameThenHostName) {
  // Whitespace decides only whether a value counts: " \t\n" is passed over, but "  Ann's PC " is
  // returned with its blanks.
  const struct {
    std::optional<std::string> computer_name;
    std::optional<std::string> host_name;
    std::string expected;
  } cases[] = {
      {"WORKSTATION-7", "build-box", "WORKSTATION-7"},
      {"  Ann's PC ", "build-box", "  Ann's PC "},
      {"办公室电脑", std::nullopt, "办公室电脑"},
      {"", "build-box", "build-box"},
      {" \t\n", "build-box", "build-box"},
      {std::nullopt, " build box ", " build box "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.computer_name.value_or("<unset>") + " / " + c.host_name.value_or("<unset>"));
    // Both variables are set or cleared for each case, so the machine's own values cannot leak in.
    ScopedEnv computer("COMPUTERNAME", c.computer_name);
    ScopedEnv host("HOSTNAME", c.host_name);
    EXPECT_EQ(computer_name(), c.expected);
  }
}

TEST(ComputerNameTest, FallsBackToSystemHostName) {
  ScopedEnv computer("COMPUTERNAME", "  ");
  ScopedEnv host("HOSTNAME", std::nullopt);
  // The system's name differs between machines, so only its presence can be checked.
  EXPECT_FALSE(computer_name().empty());
}

}  // namespace
}  // namespace veltrin::platform
