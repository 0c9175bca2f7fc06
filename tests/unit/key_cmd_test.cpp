/*
 * Runs the key commands by name through a real dispatcher and checks what is left behind when the
 * settings store can't write. A call passes from the fixture to the registered handler, which
 * works on the app context's settings and crypto state, and its reply comes back as a success flag
 * plus JSON. The tests first set up keys with saving on, then turn saving off and compare the
 * settings file, the master key in memory and the later answers with what they were before.
 */
#include "commands/key_cmd.h"

#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "app/shared_state.h"
#include "command_test_support.h"
#include "crypto/crypto_state.h"
#include "test_support.h"

namespace veltrin {
namespace {

// The key commands over a settings store whose saves can be made to fail.
class KeyCommandsSaveFailure : public ::testing::Test {
 protected:
  // Registration waits for the constructor body, when registry_ and the members built after it
  // exist.
  KeyCommandsSaveFailure() { register_key_commands(registry_); }

  // Turns the reply callback into a plain return value. The callback writes to a promise in this
  // frame and get() blocks until it has done so, so a command that never replies hangs the test
  // instead of failing it.
  std::pair<bool, Json> call(const std::string& name, Json args = Json::object()) {
    std::promise<std::pair<bool, Json>> answer;
    dispatcher_.dispatch(
        CommandCall{name, std::move(args), CommandReply([&](bool ok, const Json& v) {
                      answer.set_value({ok, v});
                    })});
    return answer.get_future().get();
  }

  // Declaration order matters from here down: key_file_ and settings_ use dir_, app_ takes the
  // runtime, sink and stores, and dispatcher_ takes registry_ and app_.
  testing::TempDir dir_;
  testing::ScopedEnv key_file_{"VELTRIN_PROTECTION_KEY_FILE", (dir_ / "user.key").string()};
  bool fail_saves_ = false;
  testing::NullSink sink_;
  Runtime runtime_{2};
  SettingsStores settings_{
      [this]() -> std::expected<std::filesystem::path, std::string> { return dir_.path(); },
      [this](const std::filesystem::path& file, std::string_view text) {
        // The flag is read at each save, so a test can set up its keys normally and start failing
        // afterwards.
        if (fail_saves_) return std::expected<void, std::string>(std::unexpected("disk full"));
        return SettingsStore::default_writer()(file, text);
      }};
  AppContext app_{runtime_, sink_, sink_, settings_, create_shared_state()};
  CommandRegistry registry_;
  Dispatcher dispatcher_{registry_, app_};
};

TEST_F(KeyCommandsSaveFailure, LeavesTheFileAndTheHeldKeyAsTheyWere) {
  ASSERT_TRUE(call("setup_device_key", {{"ownerUserId", "u1"}}).first);
  ASSERT_TRUE(call("set_download_key", {{"downloadKey", "dl"}}).first);
  const std::string file_before = testing::read_text(dir_ / "settings.json");
  const auto held_before = app_.state.crypto->master_key();
  ASSERT_TRUE(held_before);

  fail_saves_ = true;
  const Json refused = CommandError::store_error("disk full").to_json();
  EXPECT_EQ(call("setup_device_key", {{"ownerUserId", "u2"}}), std::make_pair(false, refused));
  EXPECT_EQ(call("set_download_key", {{"downloadKey", "other"}}), std::make_pair(false, refused));

  EXPECT_EQ(testing::read_text(dir_ / "settings.json"), file_before);
  EXPECT_EQ(*app_.state.crypto->master_key(), *held_before);
  // Nothing staged by the failed commands lingers in the open store either.
  fail_saves_ = false;
  // These answers come from the open store, which the file comparison above can't vouch for: a
  // leftover "other" would make "dl" invalid, and a leftover owner "u2" would refuse the export
  // for "u1".
  EXPECT_EQ(call("verify_download_key", {{"inputKey", "dl"}}).second, Json({{"valid", true}}));
  EXPECT_EQ(call("export_master_key_for_escrow", {{"ownerUserId", "u1"}}).first, true);
  EXPECT_EQ(call("has_download_key").second, Json(true));
}

// Clearing always ends locked, even when its save fails. Another account's clear leaves the file
// alone, so it needs no save at all.
TEST_F(KeyCommandsSaveFailure, ClearLocksWhetherOrNotItSaves) {
  ASSERT_TRUE(call("setup_device_key", {{"ownerUserId", "u1"}}).first);
  const std::string file_before = testing::read_text(dir_ / "settings.json");
  fail_saves_ = true;
  // "u2" doesn't own the stored key, so there is nothing to write and the answer is success with
  // null. "u1" does, so its clear has to save and reports the store error.
  const std::vector<std::pair<std::string, std::pair<bool, Json>>> cases = {
      {"u2", {true, Json()}},
      {"u1", {false, CommandError::store_error("disk full").to_json()}},
  };
  for (const auto& [owner, answer] : cases) {
    SCOPED_TRACE(owner);
    // Unlocking again in each round puts a key in memory, so the check for no held key below
    // proves that this very clear dropped it.
    ASSERT_TRUE(call("unlock_device_key", {{"ownerUserId", "u1"}}).first);
    EXPECT_EQ(call("clear_device_key", {{"ownerUserId", owner}}), answer);
    EXPECT_FALSE(app_.state.crypto->master_key());
    EXPECT_EQ(testing::read_text(dir_ / "settings.json"), file_before);
    EXPECT_TRUE(call("export_master_key_for_escrow", {{"ownerUserId", "u1"}}).first);
  }
}

}  // namespace
}  // namespace veltrin
