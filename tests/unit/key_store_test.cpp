/*
 * Saves a master key into a JSON settings object and loads it back for a given owner, covering the
 * good path, the refusals and an older plain format. The object is the only thing carried from
 * save to load, so the tests damage it by replacing single entries. The protection key file is
 * redirected into a temporary folder through the environment, which must be in place before the
 * first save.
 */
#include "crypto/key_store.h"

#include <gtest/gtest.h>

#include "platform/data_protection.h"
#include "test_support.h"
#include "util/encoding.h"

namespace veltrin {
namespace {

class KeyStore : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  testing::ScopedEnv key_file_{"VELTRIN_PROTECTION_KEY_FILE", (dir_ / "user.key").string()};
  // A master key is 32 bytes long; the 31-byte one used further down is refused as damaged.
  SecretBytes key_{std::vector<std::uint8_t>(32, 0x5a)};
};

TEST_F(KeyStore, SaveThenLoadAndTheObsoleteEntriesGo) {
  // The two obsolete entries have different JSON types, so their removal can't depend on the
  // value. Unrelated entries must survive, as the object holds other settings too.
  Json entries = {{"salt", "s"}, {"verify_tag", 1}, {"other", "kept"}};
  ASSERT_TRUE(save_local_master_key(entries, key_, "u1"));
  EXPECT_FALSE(entries.contains("salt"));
  EXPECT_FALSE(entries.contains("verify_tag"));
  EXPECT_EQ(entries["other"], "kept");
  EXPECT_EQ(entries["master_key_owner"], "u1");
  auto loaded = load_local_master_key(entries, "u1");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, key_);
}

TEST_F(KeyStore, LoadFailuresInTheirOrder) {
  Json good;
  ASSERT_TRUE(save_local_master_key(good, key_, "u1"));
  // Copies the good entries and replaces one, so each case differs from a loadable set in a single
  // place.
  auto with = [&](const char* name, Json value) {
    Json e = good;
    e[name] = std::move(value);
    return e;
  };
  const std::string plain31 = base64_encode(std::vector<std::uint8_t>(31, 1));
  const std::string protected_text = good["master_key"];
  // The owner is checked before the key: a missing or non-string owner gives the first message,
  // and a different one the second, even with a good key present. Owners compare exactly, so a
  // trailing blank or another letter case is another account. After that come a missing key and
  // then a damaged one.
  const struct {
    Json entries;
    std::string owner;
    std::string message;
  } cases[] = {
      {Json::object(), "u1", "未找到本机密钥账号信息"},
      {with("master_key_owner", 42), "u1", "未找到本机密钥账号信息"},
      {good, "u1 ", "本机密钥不属于当前账号，请使用恢复密钥同步"},
      {good, "U1", "本机密钥不属于当前账号，请使用恢复密钥同步"},
      {Json{{"master_key_owner", "u1"}}, "u1", "未找到本机加密密钥"},
      {with("master_key", plain31), "u1", "本机密钥数据损坏"},
      {with("master_key", protected_text + "\n"), "u1", "本机密钥数据损坏"},
      {with("master_key", protected_text.substr(0, protected_text.size() - 1)), "u1",
       "本机密钥数据损坏"},
  };
  for (const auto& c : cases) {
    auto loaded = load_local_master_key(c.entries, c.owner);
    ASSERT_FALSE(loaded) << dump_json(c.entries);
    EXPECT_EQ(loaded.error(), CommandError::store_error(c.message)) << dump_json(c.entries);
  }
}

TEST_F(KeyStore, OlderPlainEntryLoadsAndAnotherUsersEntryIsDamaged) {
  Json plain = {{"master_key_owner", "u1"}, {"master_key", base64_encode(key_.span())}};
  EXPECT_EQ(*load_local_master_key(plain, "u1"), key_);

  Json theirs;
  {
    // The blob is valid base64 and names the right owner, but was protected under another key
    // file, so it can't be opened with the one in the environment.
    auto other = platform::DataProtection::for_user(dir_ / "other.key", false);
    auto blob = other->protect(key_.span());
    theirs = {{"master_key_owner", "u1"}, {"master_key", base64_encode(*blob)}};
  }
  EXPECT_EQ(load_local_master_key(theirs, "u1").error().message(), "本机密钥数据损坏");
}

}  // namespace
}  // namespace veltrin
