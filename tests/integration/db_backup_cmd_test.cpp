// The database backup start command in process, against the SQL Server, backup-service and
// storage stand-ins: what it sweeps from the temporary folder before a backup never takes the
// file of a task that is running.
#include "commands/db_backup_cmd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "app/command_registry.h"
#include "app/dispatcher.h"
#include "app/shared_state.h"
#include "command_test_support.h"
#include "common/test_ca.h"
#include "context/app_context.h"
#include "context/runtime.h"
#include "crypto/crypto_state.h"
#include "db/db_source.h"
#include "platform/folders.h"
#include "recording_events.h"
#include "sqlserver/sqlserver_standin.h"
#include "standins.h"
#include "test_support.h"

namespace veltrin {
namespace {

using testing::RecordingEvents;
using testing::write_text;

// Only a bound on a hang, never a measure of speed.
constexpr std::chrono::seconds kPatience{60};

class DbBackupStartCommand : public testing::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    // Folders of this test's own, after the stand-ins set theirs (which come back at its end);
    // the device identity stays where the login made it.
    const char* shared = ::getenv("XDG_DATA_HOME");
    ASSERT_NE(shared, nullptr);
    identity_home_ = std::make_unique<testing::ScopedEnv>("LOCALAPPDATA", std::string(shared));
    data_home_ = std::make_unique<testing::ScopedEnv>("XDG_DATA_HOME", (dir_ / "data").string());
    auto ca = dev::write_test_ca(dir_ / "sql-ca", {"localhost"});
    ASSERT_TRUE(ca.has_value()) << ca.error();
    dev::SqlServerConfig config;
    config.cert_file = ca->cert_file;
    config.key_file = ca->key_file;
    config.backup_folder = dir_ / "server-backups";
    auto sql = dev::SqlServerStandIn::start(config);
    ASSERT_TRUE(sql.has_value()) << sql.error();
    sql_ = std::move(*sql);
    // No folder of the server's own: the backups go to our temporary folder, which is swept.
    ASSERT_TRUE(sql_->change_scenario(
        {{"defaultBackupPath", nullptr}, {"databases", {{"Sales", {{"backupSize", 8 << 20}}}}}}));

    app_.reset(new AppContext{runtime_, events_, notifier_, settings(), create_shared_state()});
    app_->state.crypto->set_master_key(SecretBytes(std::vector<std::uint8_t>(32, 0x5a)));
    register_db_backup_commands(registry_);
    dispatcher_ = std::make_unique<Dispatcher>(registry_, *app_);
    auto data = platform::roaming_app_data_dir();
    ASSERT_TRUE(data.has_value());
    data_ = *data;
    ASSERT_TRUE(upsert_db_source(data_, DbSource{"src-1",
                                                 "销售库",
                                                 "127.0.0.1",
                                                 static_cast<std::uint16_t>(sql_->port()),
                                                 "Sales",
                                                 SqlLogin("sa", "Passw0rd!"),
                                                 {}}));
    events_.on_emit([this](std::string_view name, const Json& payload) { seen(name, payload); });
  }

  void TearDown() override {
    release();
    runtime_.shutdown();
    events_.on_emit({});
    if (sql_) sql_->stop();
    data_home_.reset();
    identity_home_.reset();
  }

  // The first task's run stops at its first progress, before it opens its file, until released.
  void seen(std::string_view name, const Json& payload) {
    std::unique_lock lock(mutex_);
    const std::string id = payload.value("taskId", "");
    if (name == "db-backup-progress" && !released_ && (held_.empty() || id == held_)) {
      held_ = id;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    changed_.notify_all();
  }

  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  template <typename Predicate>
  bool wait_until(Predicate holds) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return holds(); });
  }

  Json end_of(const std::string& task_id) const {
    for (const Json& done : events_.all("db-backup-complete")) {
      if (done.value("taskId", "") == task_id) return done;
    }
    return Json();
  }

  std::string start() {
    const Json sts = {{"access_key_id", sts_.access_key_id},
                      {"access_key_secret", sts_.access_key_secret},
                      {"security_token", sts_.security_token},
                      {"bucket", sts_.bucket},
                      {"region", sts_.region},
                      {"prefix", sts_.prefix},
                      {"api_base", sts_.api_base.value_or("")},
                      {"auth_token", sts_.auth_token.value_or("")}};
    const auto [ok, answer] = testing::call_command(
        *dispatcher_, "start_db_backup",
        Json{{"sourceId", "src-1"}, {"kind", "full"}, {"backupName", tag_}, {"sts", sts}});
    EXPECT_TRUE(ok) << answer.dump();
    return ok ? answer.value("taskId", "") : std::string();
  }

  // The file of that task in our temporary folder.
  std::filesystem::path file_of(const std::string& task_id) const {
    for (const auto& entry : std::filesystem::directory_iterator(data_ / "db_temp")) {
      if (entry.path().filename().string().find(task_id) != std::string::npos) return entry.path();
    }
    return {};
  }

  std::unique_ptr<testing::ScopedEnv> identity_home_;
  std::unique_ptr<testing::ScopedEnv> data_home_;
  std::unique_ptr<dev::SqlServerStandIn> sql_;
  // The first run waits, a second one runs, and the start command needs one more.
  Runtime runtime_{4};
  RecordingEvents events_;
  testing::NullSink notifier_;
  std::unique_ptr<AppContext> app_;
  CommandRegistry registry_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::filesystem::path data_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string held_;
  bool released_ = false;
};

// A task whose record could not be saved runs on without one; to the sweep of the next start its
// file looks like one a killed process left behind.
TEST_F(DbBackupStartCommand, ASecondStartSparesTheFileOfATaskRunningWithoutARecord) {
  // A file where the record folder belongs: no account can save a record there.
  write_text(data_ / "backup_state", "not a folder");
  const std::string first = start();
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(wait_until([&] { return held_ == first; }));
  const std::filesystem::path running = file_of(first);
  ASSERT_FALSE(running.empty());
  const auto orphan =
      data_ / "db_temp" / "Sales_full_20250105_090012_0f8e2a6c-3b1d-4c59-9a77-5d2e1f0a8b34.bak";
  write_text(orphan, "left by a killed process");

  const std::string second = start();
  ASSERT_FALSE(second.empty());
  // It cannot save its record either, and ends once its file is open.
  ASSERT_TRUE(wait_until([&] { return end_of(second).is_object(); }));
  EXPECT_TRUE(end_of(second).value("error", "").starts_with("保存续传校验失败")) << end_of(second);
  EXPECT_FALSE(std::filesystem::exists(orphan));
  EXPECT_TRUE(std::filesystem::exists(running));

  // With room for its record again the first goes on and ends well.
  std::filesystem::remove(data_ / "backup_state");
  release();
  ASSERT_TRUE(wait_until([&] { return end_of(first).is_object(); }));
  EXPECT_EQ(end_of(first).value("success", false), true) << end_of(first);
  EXPECT_FALSE(std::filesystem::exists(running));
}

}  // namespace
}  // namespace veltrin
