/*
 * Checks how data is protected with a per-user key that lives in a key file or in the system
 * keyring. for_user only names the key file; the key is fetched, or made on a first start, when
 * protect or unprotect is called. A record beside the key file says where the key lives, and the
 * later tests walk through what happens when record, file and keyring disagree. Objects made for
 * the same key file must open each other's blobs.
 */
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
  // Empty, one byte and 32 bytes, the last being the size of a key itself.
  for (std::string_view plain : {std::string_view(), std::string_view("k"),
                                 std::string_view("0123456789abcdef0123456789abcdef")}) {
    auto blob = user->protect(as_bytes(plain));
    ASSERT_TRUE(blob);
    // The key file holds 32 bytes, so a blob of that size could be mistaken for a bare key.
    EXPECT_NE(blob->size(), 32u);
    EXPECT_GT(blob->size(), plain.size());
    auto back = user->unprotect(*blob);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(std::string(back->span().begin(), back->span().end()), plain);
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / "user.key").c_str(), &st), 0);
  // The key file was written by the calls above; group and others must have no access to it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DataProtection, AnotherUserOrDamageCannotUnprotect) {
  TempDir dir;
  auto user = DataProtection::for_user(dir / "user.key", false);
  auto other = DataProtection::for_user(dir / "other.key", false);
  auto blob = user->protect(bytes("secret"));
  ASSERT_TRUE(blob);
  // The flag is false when the key at hand does not open the blob, and true in the cases below
  // where the key itself cannot be reached.
  EXPECT_EQ(other->unprotect(*blob).error(),
            (ProtectionError{false, "DPAPI CryptUnprotectData failed"}));
  // Flips one bit at a time: bytes 0 and 4 lie in the leading "VLTP\x01", byte 6 behind it, and
  // the last byte closes the blob. Each change must be noticed.
  for (std::size_t i : {std::size_t{0}, std::size_t{4}, std::size_t{6}, blob->size() - 1}) {
    auto damaged = *blob;
    damaged[i] ^= 1;
    EXPECT_FALSE(user->unprotect(damaged)) << i;
  }
  EXPECT_FALSE(user->unprotect({}));
  // 32 bytes without the leading mark are no blob, whatever they hold.
  EXPECT_FALSE(user->unprotect(std::vector<std::uint8_t>(32, 7)));
  // The same key file is the same user, in this process or the next.
  EXPECT_TRUE(DataProtection::for_user(dir / "user.key", false)->unprotect(*blob));
}

// What decides whether the device commands may run on the window's thread.
TEST(DataProtection, TheKeyIsAtHandOnlyOnceItWasFetched) {
  TempDir dir;
  testing::write_text(dir / "damaged.key", "short");
  auto damaged = DataProtection::for_user(dir / "damaged.key", false);
  EXPECT_FALSE(damaged->protect(bytes("x")));
  // A failed fetch must not count as having the key.
  EXPECT_FALSE(damaged->key_at_hand());

  auto user = DataProtection::for_user(dir / "user.key", false);
  EXPECT_FALSE(user->key_at_hand());
  auto blob = user->protect(bytes("x"));
  ASSERT_TRUE(blob);
  EXPECT_TRUE(user->key_at_hand());
  // A new object starts without the key even though the file exists; unprotect fetches it just as
  // protect does.
  auto again = DataProtection::for_user(dir / "user.key", false);
  ASSERT_TRUE(again->unprotect(*blob));
  EXPECT_TRUE(again->key_at_hand());
}

TEST(DataProtection, DamagedKeyFileFailsWithTheFixedTexts) {
  TempDir dir;
  testing::write_text(dir / "user.key", "short");
  auto user = DataProtection::for_user(dir / "user.key", false);
  EXPECT_EQ(user->protect(bytes("x")).error(),
            (ProtectionError{false, "DPAPI CryptProtectData failed"}));
  // The damaged file is left as it was. Writing a new key over it would make older blobs
  // unreadable for good.
  EXPECT_EQ(testing::read_text(dir / "user.key"), "short");
}

// Tells an absent record (nullopt) from an empty one.
std::optional<std::string> text_if_present(const std::filesystem::path& file) {
  if (!std::filesystem::exists(file)) return std::nullopt;
  return testing::read_text(file);
}

// Where the key lives is recorded beside the key file; a key that is not where the record says is
// reported, never replaced, except a key file that is gone for good. With a keyring to ask but no
// session bus, nothing is recorded of a key file: the keyring may yet hold an older key.
TEST(DataProtection, TheRecordedPlaceIsTheOnlyPlaceTheKeyIsTakenFrom) {
  // Without a bus address the keyring cannot answer, so the cases that ask it behave the same on
  // each machine.
  testing::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  enum class Outcome { works, keyring_unreachable, record_unreadable };
  using Text = std::optional<std::string>;
  // One start of the program: what lies on disk before, whether the keyring is asked, and what
  // must be there afterwards.
  struct Case {
    std::string name;
    Text record;    // before
    bool key_file;  // before
    bool keyring;   // asked, but there is no session bus
    Outcome outcome;
    Text record_after;
  };
  // The line break belongs to the record's text and is compared with it.
  const Text file = "file\n";
  const Text ring = "secret-service\n";
  const std::vector<Case> cases = {
      {"first start", std::nullopt, false, false, Outcome::works, file},
      {"older key file", std::nullopt, true, false, Outcome::works, file},
      {"in the file", file, true, false, Outcome::works, file},
      {"deleted key file", file, false, false, Outcome::works, file},
      {"first start, keyring silent", std::nullopt, false, true, Outcome::works, std::nullopt},
      {"older file, keyring silent", std::nullopt, true, true, Outcome::works, std::nullopt},
      {"in the file, keyring silent", file, true, true, Outcome::works, file},
      {"in the keyring", ring, false, false, Outcome::keyring_unreachable, ring},
      {"in the silent keyring", ring, false, true, Outcome::keyring_unreachable, ring},
      {"keyring, stray file", ring, true, true, Outcome::keyring_unreachable, ring},
      {"unknown place", "elsewhere\n", false, false, Outcome::record_unreadable, "elsewhere\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto key_file = dir / "user.key";
    const auto record = dir / "user.place";
    // 32 bytes, the size of a real key, so the file is accepted as an older key.
    const std::string old_key(32, 'k');
    if (c.record) testing::write_text(record, *c.record);
    if (c.key_file) testing::write_text(key_file, old_key);

    auto user = DataProtection::for_user(key_file, c.keyring);
    auto blob = user->protect(bytes("secret"));
    if (c.outcome == Outcome::works) {
      ASSERT_TRUE(blob) << blob.error().text;
      // A second object has only the files to go by, so this proves that the key was stored and
      // not merely held in memory.
      EXPECT_TRUE(DataProtection::for_user(key_file, c.keyring)->unprotect(*blob));
      EXPECT_EQ(testing::read_text(key_file).size(), 32u);
    } else {
      const ProtectionError expected =
          c.outcome == Outcome::keyring_unreachable
              ? ProtectionError{true, "无法访问系统密钥环（Secret Service），本机密钥暂不可用"}
              : ProtectionError{
                    true, "无法读取本机保护密钥: " + record.string() + " names no known place"};
      ASSERT_FALSE(blob);
      EXPECT_EQ(blob.error(), expected);
      // A blob of the right form, so that only the key is missing to open it.
      std::vector<std::uint8_t> framed = bytes("VLTP\x01");
      framed.resize(64);
      EXPECT_EQ(user->unprotect(framed).error(), expected);
      // A failed call must not leave a new key file behind, which a later start could take for the
      // real key.
      EXPECT_EQ(std::filesystem::exists(key_file), c.key_file);
    }
    EXPECT_EQ(text_if_present(record), c.record_after);
    // An older key file keeps its bytes whatever the outcome, also when the record points to the
    // keyring.
    if (c.key_file) {
      EXPECT_EQ(testing::read_text(key_file), old_key);
    }
  }
}

}  // namespace
}  // namespace veltrin::platform
