/*
 * Checks that the client's settings come from environment variables, with a default or an empty
 * optional where one is unset, and that timeouts are multiplied by the scale that was read.
 */
#include "oss/client_environment.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace veltrin {
namespace {

using testing::ScopedEnv;

// The inner block ends the first set of variables before the second set is made, so the two
// readings do not mix.
TEST(ClientEnvironment, DefaultsWhenUnsetAndValuesWhenSet) {
  {
    ScopedEnv domain("VELTRIN_STORAGE_DOMAIN", std::nullopt);
    ScopedEnv connect("VELTRIN_CONNECT_TO", "");
    ScopedEnv ca("VELTRIN_CA_FILE", std::nullopt);
    ScopedEnv scale("VELTRIN_TIMEOUT_SCALE", std::nullopt);
    const ClientEnvironment env = read_client_environment();
    EXPECT_EQ(env.storage_domain, "aliyuncs.com");
    EXPECT_FALSE(env.connect_to);
    EXPECT_FALSE(env.ca_file);
    EXPECT_EQ(env.scaled(std::chrono::seconds(120)), std::chrono::seconds(120));
  }
  ScopedEnv domain("VELTRIN_STORAGE_DOMAIN", "veltrin.test");
  ScopedEnv connect("VELTRIN_CONNECT_TO", ":443:127.0.0.1:8443");
  ScopedEnv ca("VELTRIN_CA_FILE", "/tmp/ca.pem");
  ScopedEnv scale("VELTRIN_TIMEOUT_SCALE", "0.01");
  const ClientEnvironment env = read_client_environment();
  EXPECT_EQ(env.storage_domain, "veltrin.test");
  EXPECT_EQ(env.connect_to, ":443:127.0.0.1:8443");
  EXPECT_EQ(env.ca_file, "/tmp/ca.pem");
  EXPECT_EQ(env.scaled(std::chrono::seconds(120)), std::chrono::milliseconds(1200));
  // 10 ms times 0.01 would be 0.1 ms; the result is held at 1 ms, so scaling does not turn a
  // timeout into zero.
  EXPECT_EQ(env.scaled(std::chrono::milliseconds(10)), std::chrono::milliseconds(1));
}

TEST(ClientEnvironment, UnusableScaleKeepsTheDefault) {
  // The scale must be a finite number above zero and take up the whole text: "1.5x" begins well
  // but is refused.
  for (const char* text : {"0", "-1", "fast", "1.5x", "inf", "nan"}) {
    ScopedEnv scale("VELTRIN_TIMEOUT_SCALE", text);
    EXPECT_EQ(read_client_environment().timeout_scale, 1.0) << text;
  }
}

}  // namespace
}  // namespace veltrin
