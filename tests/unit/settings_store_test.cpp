/*
 * Checks a JSON settings file whose changes go through update: the change edits the entries, the
 * writer saves them, and the new entries count only if both succeed. A test writer that can be
 * made to fail stands between store and disk. SettingsStores hands out one shared store per file
 * name and asks for the folder when a store is opened.
 */
#include "util/settings_store.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace veltrin {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

using Change = std::function<std::expected<int, std::string>(Json&)>;
// Turns the writer's error text into the caller's error type. The "save: " mark lets tests tell a
// failed save from a change that refused.
const std::function<std::string(std::string)> kSaveError = [](std::string e) {
  return "save: " + e;
};

TEST(SettingsStore, MissingFileIsEmptyAndUpdatesReachTheFile) {
  TempDir dir;
  auto store = SettingsStore::load(dir / "settings.json");
  ASSERT_TRUE(store) << store.error();
  EXPECT_FALSE((*store)->contains("a"));
  auto r =
      (*store)->update<int, std::string>(Change([](Json& e) -> std::expected<int, std::string> {
                                           e["a"] = "x";
                                           return 7;
                                         }),
                                         kSaveError);
  ASSERT_EQ(r, 7);
  EXPECT_EQ((*store)->get("a"), Json("x"));
  // A second store read from the same path sees only what reached the disk, not the first store's
  // memory.
  auto reloaded = SettingsStore::load(dir / "settings.json");
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)->get("a"), Json("x"));
}

// A change that fails, or whose save fails, leaves the entries and the file as they were.
TEST(SettingsStore, FailedChangeOrSaveChangesNothing) {
  TempDir dir;
  write_text(dir / "settings.json", R"({"a": "old"})");
  bool fail_writes = false;
  // The writer reads fail_writes by reference, so the test can make saving fail and work again
  // after the store is loaded.
  auto store = SettingsStore::load(
      dir / "settings.json", [&](const std::filesystem::path& f, std::string_view text) {
        if (fail_writes) return std::expected<void, std::string>(std::unexpected("disk full"));
        return SettingsStore::default_writer()(f, text);
      });
  ASSERT_TRUE(store);
  // Overwrites one entry and adds another, so undoing it must both restore "a" and drop "b".
  auto set_new = Change([](Json& e) -> std::expected<int, std::string> {
    e["a"] = "new";
    e["b"] = "added";
    return 1;
  });

  auto refused =
      (*store)->update<int, std::string>(Change([](Json& e) -> std::expected<int, std::string> {
                                           // The entry is edited before the error is returned, so
                                           // the edit must not reach the store's own entries.
                                           e["a"] = "half-done";
                                           return std::unexpected("refused");
                                         }),
                                         kSaveError);
  // The change's own error comes back without the "save: " mark, since no save was tried.
  EXPECT_EQ(refused.error(), "refused");

  fail_writes = true;
  auto unsaved = (*store)->update<int, std::string>(set_new, kSaveError);
  EXPECT_EQ(unsaved.error(), "save: disk full");

  EXPECT_EQ((*store)->get("a"), Json("old"));
  EXPECT_FALSE((*store)->contains("b"));
  // Compared as raw text, so even a rewrite with other spacing would be noticed.
  EXPECT_EQ(read_text(dir / "settings.json"), R"({"a": "old"})");

  fail_writes = false;
  // The same change now succeeds, so the earlier failure did not leave the store stuck.
  ASSERT_TRUE(((*store)->update<int, std::string>(set_new, kSaveError)));
  EXPECT_EQ((*store)->get("b"), Json("added"));
}

TEST(SettingsStore, DamagedFileIsAnErrorAndIsLeftAlone) {
  TempDir dir;
  // The first text is not JSON. The second is valid JSON but an array, and settings must be an
  // object.
  for (const char* text : {"{not json", "[1, 2]"}) {
    write_text(dir / "settings.json", text);
    EXPECT_FALSE(SettingsStore::load(dir / "settings.json")) << text;
    EXPECT_EQ(read_text(dir / "settings.json"), text);
  }
}

TEST(SettingsStores, OneStorePerNameAndAFailedOpenIsTriedAgain) {
  TempDir dir;
  bool available = false;
  SettingsStores stores([&]() -> std::expected<std::filesystem::path, std::string> {
    if (!available) return std::unexpected("no home folder");
    return dir.path();
  });
  // This failure must not be remembered for the name, or the opens below would fail as well.
  EXPECT_EQ(stores.open("settings.json").error(), "no home folder");
  available = true;
  auto a = stores.open("settings.json");
  auto b = stores.open("settings.json");
  ASSERT_TRUE(a && b);
  // Pointers are compared: both callers share one object, so neither can overwrite the other's
  // changes from an older copy.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_NE(stores.open("other.json")->get(), a->get());
}

}  // namespace
}  // namespace veltrin
