#include "backend/backend_store.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace veltrin::dev {
namespace {

using testing::TempDir;

// Accounts and devices are read by every request and kept in memory: each change must show in
// the next read, and a row that was not there must be found once it is.
TEST(BackendStore, ReadsOfAccountsAndDevicesFollowEveryChange) {
  const TempDir dir;
  auto store = BackendStore::open(dir.path() / "backend.sqlite3");
  ASSERT_TRUE(store.has_value()) << store.error();
  BackendStore& db = **store;

  EXPECT_EQ(db.account("1").value(), std::nullopt);
  auto user = db.user_for_phone("13800000000");
  ASSERT_TRUE(user.has_value());
  ASSERT_TRUE(db.account(*user).value().has_value());

  AccountChanges changes;
  changes.nickname = "小王";
  changes.storage_limit = 1024;
  ASSERT_TRUE(db.update_account(*user, changes).has_value());
  auto account = db.account(*user).value();
  EXPECT_EQ(account->nickname, "小王");
  EXPECT_EQ(account->storage_limit, 1024u);
  ASSERT_TRUE(db.change_phone(*user, "13900000000").value());
  account = db.account(*user).value();
  EXPECT_EQ(account->phone, "13900000000");
  EXPECT_EQ(account->previous_phones, std::vector<std::string>{"13800000000"});

  EXPECT_EQ(db.device(*user, "1").value(), std::nullopt);
  auto device = db.register_device(*user, "install-1", "key-1");
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(db.device(*user, *device).value()->public_key, "key-1");
  ASSERT_EQ(db.register_device(*user, "install-1", "key-2").value(), *device);
  EXPECT_EQ(db.device(*user, *device).value()->public_key, "key-2");
  ASSERT_TRUE(db.set_device_name(*device, "办公室电脑").has_value());
  EXPECT_EQ(db.device(*user, *device).value()->name, "办公室电脑");
  ASSERT_TRUE(db.revoke_device(*user, *device).value());
  EXPECT_EQ(db.device(*user, *device).value()->status, "revoked");
  EXPECT_EQ(db.device("2", *device).value(), std::nullopt) << "another account's device";
}

}  // namespace
}  // namespace veltrin::dev
