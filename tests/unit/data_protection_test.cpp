#include "platform/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support.h"
#include "util/encoding.h"

namespace veltrin::platform {
namespace {

using veltrin::testing::TempDir;

std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(DataProtection, RoundTripsAndBlobsAreNeverBareKeySized) {
  TempDir dir;
  auto user = DataProtection::for_user(dir / "user.key", false);
  for (std::string_view plain : {std::string_view(), std::string_view("k"),
                                 std::string_view("0123456789abcdef0123456789abcdef")}) {
    auto blob = user->protect(as_bytes(plain));
    ASSERT_TRUE(blob);
    EXPECT_NE(blob->size(), 32u);
    EXPECT_GT(blob->size(), plain.size());
    auto back = user->unprotect(*blob);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(std::string(back->span().begin(), back->span().end()), plain);
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / "user.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DataProtection, AnotherUserOrDamageCannotUnprotect) {
  TempDir dir;
  auto user = DataProtection::for_user(dir / "user.key", false);
  auto other = DataProtection::for_user(dir / "other.key", false);
  auto blob = user->protect(bytes("secret"));
  ASSERT_TRUE(blob);
  EXPECT_EQ(other->unprotect(*blob).error(), "DPAPI CryptUnprotectData failed");
  for (std::size_t i : {std::size_t{0}, std::size_t{4}, std::size_t{6}, blob->size() - 1}) {
    auto damaged = *blob;
    damaged[i] ^= 1;
    EXPECT_FALSE(user->unprotect(damaged)) << i;
  }
  EXPECT_FALSE(user->unprotect({}));
  EXPECT_FALSE(user->unprotect(std::vector<std::uint8_t>(32, 7)));
  // The same key file is the same user, in this process or the next.
  EXPECT_TRUE(DataProtection::for_user(dir / "user.key", false)->unprotect(*blob));
}

TEST(DataProtection, DamagedKeyFileFailsWithTheFixedTexts) {
  TempDir dir;
  testing::write_text(dir / "user.key", "short");
  auto user = DataProtection::for_user(dir / "user.key", false);
  EXPECT_EQ(user->protect(bytes("x")).error(), "DPAPI CryptProtectData failed");
  EXPECT_EQ(testing::read_text(dir / "user.key"), "short");
}

}  // namespace
}  // namespace veltrin::platform
