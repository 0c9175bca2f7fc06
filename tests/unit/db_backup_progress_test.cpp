/*
 * Checks the progress figures of a database backup and what the commands report from them. The
 * first tests build a DbBackupTask from a made-up record and read its snapshot, without any
 * upload. The fixture then puts such a task into the shared store and calls the real commands
 * through a Dispatcher, so that progress, cancel, the list of resumable records and runtime health
 * are seen together. The same task appears in several of them, and they must agree on whether it
 * is running.
 */
#include "db/db_backup_progress.h"

#include <gtest/gtest.h>

#include <limits>

#include "app/dispatcher.h"
#include "app/shared_state.h"
#include "command_test_support.h"
#include "commands/db_backup_cmd.h"
#include "commands/monitor_cmd.h"
#include "db/db_backup_state.h"
#include "test_support.h"

namespace veltrin {
namespace {

// Only the number of finished parts matters here, so each gets the same tag. Parts count from 1,
// and parts_done may exceed frames_total on purpose.
DbBackupState record(std::uint64_t bak_size, std::uint32_t frames_total, std::uint32_t parts_done,
                     DbBackupStatus status = DbBackupStatus::uploading()) {
  DbBackupState s;
  s.task_id = "0f8e2a6c-3b1d-4c59-9a77-5d2e1f0a8b34";
  s.backup_name = "每晚";
  s.bak_size = bak_size;
  s.frames_total = frames_total;
  for (std::uint32_t part = 1; part <= parts_done; ++part)
    s.parts_done[part] = "etag";
  s.status = std::move(status);
  return s;
}

// The snapshot reads only the state and the cancel flag, so the task can do with a null first
// argument and an empty key.
DbBackupProgress snapshot(DbBackupState state, bool cancelled = false) {
  DbBackupTask task(nullptr, "/tmp", std::move(state), SecretBytes());
  if (cancelled) task.request_cancel();
  return db_backup_snapshot(task);
}

TEST(DbBackupProgressTest, FramesDecideProgressAndBytesUnclamped) {
  struct Case {
    std::uint64_t bak_size;
    std::uint32_t frames_total;
    std::uint32_t parts_done;
    double progress;
    std::uint64_t uploaded;
  };
  // For size = 9000q + r, size * 8999 / 9000 equals q * 8999 + r * 8999 / 9000, rounded down,
  // which is how the last row gets its value without overflow. In small numbers, 10 bytes with 2
  // of 3 frames done: 3 * 2 + 1 * 2 / 3 = 6, the same as 20 / 3.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {100000000, 3, 2, 66.66666666666666, 66666666},
      {100000000, 3, 3, 100.0, 100000000},
      {10, 0, 0, 0.0, 0},
      {10, 0, 2, 0.0, 0},
      {100, 2, 3, 150.0, 150},
      // The product would not fit in 64 bits; the quotient does.
      {huge, 9000, 8999, 8999.0 / 9000.0 * 100.0, huge / 9000 * 8999 + (huge % 9000) * 8999 / 9000},
  };
  // Bytes are rounded down (2 of 3 frames of 100000000 give 66666666), zero frames give zero
  // instead of a division, and 3 of 2 frames give 150 percent, since nothing is capped here.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.parts_done << "/" << c.frames_total);
    const DbBackupProgress p = snapshot(record(c.bak_size, c.frames_total, c.parts_done));
    EXPECT_EQ(p.frames_done, c.parts_done);
    EXPECT_EQ(p.frames_total, c.frames_total);
    EXPECT_DOUBLE_EQ(p.overall_progress, c.progress);
    EXPECT_EQ(p.uploaded_bytes, c.uploaded);
    EXPECT_EQ(p.total_bytes, c.bak_size);
  }
}

TEST(DbBackupProgressTest, StatusTextAndTheCancelFlagFirst) {
  // A pending task is reported as "uploading"; a failed one carries its reason in the text.
  const std::pair<DbBackupStatus, std::string> cases[] = {
      {DbBackupStatus::pending(), "uploading"},
      {DbBackupStatus::uploading(), "uploading"},
      {DbBackupStatus::dumping(), "dumping"},
      {DbBackupStatus::completed(), "completed"},
      {DbBackupStatus::failed("磁盘已满"), "failed: 磁盘已满"},
  };
  for (const auto& [status, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(snapshot(record(1, 1, 0, status)).status, text);
    // The cancel flag wins over each status in the table, completed and failed included.
    EXPECT_EQ(snapshot(record(1, 1, 1, status), true).status, "cancelled");
  }
}

TEST(DbBackupProgressTest, JsonKeepsTheFieldOrderAndAFloatPercentage) {
  const DbBackupProgress p = snapshot(record(100, 2, 2));
  // 100.0 keeps its decimal although it is a whole number; a percentage written as 100 would
  // change the type in the JSON.
  EXPECT_EQ(dump_json(db_backup_progress_to_json(p)),
            "{\"taskId\":\"0f8e2a6c-3b1d-4c59-9a77-5d2e1f0a8b34\",\"backupName\":\"每晚\","
            "\"framesTotal\":2,\"framesDone\":2,\"overallProgress\":100.0,\"uploadedBytes\":100,"
            "\"totalBytes\":100,\"status\":\"uploading\"}");
}

// What the page's readers of a running task get: the progress command, a cancel, the list of
// records left on disk and the runtime-health lines.
class DbBackupProgressReaders : public ::testing::Test {
 protected:
  // Runs after dispatcher_ was built from registry_, so the commands are added to a registry the
  // dispatcher already knows.
  DbBackupProgressReaders() {
    register_db_backup_commands(registry_);
    register_monitor_commands(registry_);
  }

  std::pair<bool, Json> call(const std::string& name, Json args = Json::object()) {
    return testing::call_command(dispatcher_, name, std::move(args));
  }

  // Only puts the task into the store; no work is started, so its figures stay as given. The id is
  // copied first because the state is moved into the task.
  std::shared_ptr<DbBackupTask> run(DbBackupState state) {
    const std::string id = state.task_id;
    auto task = std::make_shared<DbBackupTask>(nullptr, "/tmp", std::move(state), SecretBytes());
    app_.state.db_backups->insert(id, task);
    return task;
  }

  // The order of these members matters: data_home_ needs dir_, app_ needs the runtime, sink and
  // settings, and dispatcher_ needs registry_ and app_. dir_ comes first, so it is also destroyed
  // last.
  testing::TempDir dir_;
  testing::ScopedEnv data_home_{"XDG_DATA_HOME", dir_.path().string()};
  testing::NullSink sink_;
  Runtime runtime_{2};
  SettingsStores settings_{
      [this]() -> std::expected<std::filesystem::path, std::string> { return dir_.path(); }};
  AppContext app_{runtime_, sink_, sink_, settings_, create_shared_state()};
  CommandRegistry registry_;
  Dispatcher dispatcher_{registry_, app_};
};

TEST_F(DbBackupProgressReaders, SeeTheRunningTaskAndItsCancel) {
  // 3 parts of 2 frames, to show which readers cap the percentage.
  DbBackupState state = record(100, 2, 3);
  const std::string id = state.task_id;
  auto folder = db_state_folder();
  ASSERT_TRUE(folder);
  // The record is also saved to disk; otherwise the empty list further down would prove nothing.
  ASSERT_TRUE(save_db_state(*folder, state));
  run(state);

  auto progress = call("get_db_backup_progress", {{"taskId", id}});
  ASSERT_TRUE(progress.first) << progress.second;
  EXPECT_EQ(progress.second["overallProgress"], 150.0);
  EXPECT_EQ(progress.second["status"], "uploading");
  EXPECT_EQ(call("get_db_backup_progress", {{"taskId", "0F8E2A6C"}}),
            std::make_pair(false, Json("备份任务不存在")));
  // The record is on disk, but its task is in the store, so it is not offered for resuming.
  EXPECT_EQ(call("list_resumable_db_backups").second, Json::array());

  const Json health = call("get_runtime_health").second;
  // Runtime health caps the percentage at 100 where the progress command gave 150, but the bytes
  // are not capped.
  EXPECT_EQ(health["tasks"], Json::array({Json{{"id", id},
                                               {"kind", "database"},
                                               {"status", "uploading"},
                                               {"progress", 100.0},
                                               {"uploadedBytes", 150}}}));

  // Cancelling answers with null and takes effect at once in both readers, though the task is
  // still in the store.
  EXPECT_EQ(call("cancel_db_backup", {{"taskId", id}}), std::make_pair(true, Json()));
  EXPECT_EQ(call("get_db_backup_progress", {{"taskId", id}}).second["status"], "cancelled");
  EXPECT_EQ(call("get_runtime_health").second["tasks"][0]["status"], "cancelled");

  // Once the task has left the store its record is offered again.
  app_.state.db_backups->remove_if_same(id, app_.state.db_backups->find(id).get());
  EXPECT_EQ(call("list_resumable_db_backups").second.size(), 1u);
  EXPECT_EQ(call("cancel_db_backup", {{"taskId", id}}),
            std::make_pair(false, Json("备份任务不存在")));
}

}  // namespace
}  // namespace veltrin
