// The end of a database backup task against the stand-ins, in process, with the storage client a
// task really has (its transfers stop on the task's cancel): whatever fails once the task is
// cancelled ends as the cancel, and a resume sent on the end event of a run that is only
// finishing waits for it to leave and then goes on.
#include "db/db_backup_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "commands/task_client.h"
#include "context/app_context.h"
#include "context/runtime.h"
#include "crypto/digest.h"
#include "db/db_backup_state.h"
#include "db/db_backup_task.h"
#include "platform/file_held.h"
#include "recording_events.h"
#include "standins.h"
#include "test_support.h"

namespace veltrin {
namespace {

using testing::RecordingEvents;
using testing::write_text;

constexpr std::uint32_t kChunk = 128 * 1024;
const std::string kTaskId = "4f0c1d2e-1111-4222-8333-444455556666";

std::string content(std::size_t size) {
  return testing::incompressible_bytes(size);
}

class CountingNotifier final : public Notifier {
 public:
  std::expected<void, std::string> notify(std::string_view, std::string_view) override {
    ++shown;
    return {};
  }
  std::atomic<int> shown{0};
};

class DbBackupRun : public testing::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    app_.reset(new AppContext{runtime_, events_, notifier_, settings(), {}});
    app_->state.db_backups = store_;
  }
  void TearDown() override {
    events_.on_emit({});
    runtime_.shutdown();
  }

  std::filesystem::path bak() const { return dir_ / "sales.bak"; }
  std::filesystem::path record_file() const { return dir_ / "state" / (kTaskId + ".dbjson"); }

  DbBackupState record(const std::string& bytes) {
    write_text(bak(), bytes);
    DbBackupState state;
    state.task_id = kTaskId;
    state.source_id = "s1";
    state.backup_name = "sales";
    state.kind = "full";
    state.bak_path = bak();
    state.bak_size = bytes.size();
    state.oss_key = key("sales.bak.dbenc");
    state.chunk_size = kChunk;
    state.nonce_prefix = {1, 2, 3, 4};
    state.frames_total = static_cast<std::uint32_t>((bytes.size() + kChunk - 1) / kChunk);
    return state;
  }

  // As the start and resume commands build it: the client stops on the task's own flag.
  std::shared_ptr<DbBackupTask> task_for(DbBackupState state) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    return std::make_shared<DbBackupTask>(make_task_client(*app_, sts_, cancelled), dir_ / "state",
                                          std::move(state), master_.clone(), cancelled);
  }

  void run(const std::shared_ptr<DbBackupTask>& task) {
    store_->insert(kTaskId, task);
    run_db_backup_task(*app_, store_, task, kTaskId, false, std::stop_token{});
  }

  Runtime runtime_{2};
  RecordingEvents events_;
  CountingNotifier notifier_;
  std::unique_ptr<AppContext> app_;
  std::shared_ptr<DbBackupStore> store_ = std::make_shared<DbBackupStore>();
  SecretBytes master_ = SecretBytes(std::vector<std::uint8_t>(32, 0x5a));
};

// The client refuses every request once the task is cancelled: the init, or for a resumed record
// whose parts are all sent, the completion; the upload may also stop waiting for a held file.
TEST_F(DbBackupRun, WhateverFailsOnceTheTaskIsCancelledEndsAsTheCancel) {
  enum class Moment { before_the_init, while_the_file_is_held, before_the_completion };
  for (const Moment moment :
       {Moment::before_the_init, Moment::while_the_file_is_held, Moment::before_the_completion}) {
    SCOPED_TRACE(static_cast<int>(moment));
    const std::string bytes = content(2 * kChunk);
    DbBackupState state = record(bytes);
    if (moment == Moment::before_the_completion) {
      state.source_sha256 =
          sha256_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
      state.upload_id = "upload-of-an-earlier-run";
      state.parts_done = {{1, "etag-1"}, {2, "etag-2"}};
    }
    auto task = task_for(std::move(state));
    UniqueFd writer;
    bool held = false;
    if (moment == Moment::while_the_file_is_held) {
      // As SQL Server still writing: the upload would wait three minutes for it.
      writer = UniqueFd(::open(bak().c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_TRUE(writer.valid());
      held = platform::file_writers(bak()) == platform::Writers::writing;
      events_.on_emit([&](std::string_view name, const Json&) {
        if (name == "db-backup-progress") task->request_cancel();
      });
    } else {
      task->request_cancel();
    }
    run(task);
    events_.on_emit({});
    const Json done = events_.last("db-backup-complete");
    EXPECT_EQ(done.value("error", ""), "备份已取消") << done.dump();
    EXPECT_EQ(done["progress"].value("status", ""), "cancelled");
    EXPECT_EQ(notifier_.shown.load(), 0);
    // A file still written is not pulled from under its writer (the clean-up gives up on it).
    EXPECT_EQ(std::filesystem::exists(bak()), held);
    EXPECT_FALSE(std::filesystem::exists(record_file()));
    EXPECT_EQ(store_->find(kTaskId), nullptr);
    events_.clear();
  }
}

// The page answers "db-backup-sts-expired" with the list of resumable backups and a resume; the
// run that sent it is still in the store then, only finishing.
TEST_F(DbBackupRun, AResumeSentOnTheEndEventWaitsForTheFinishingRunAndGoesOn) {
  // More frames than go up at once, so that some are still to be sent when the token expires.
  const std::string bytes = content(12 * kChunk);
  auto first = task_for(record(bytes));
  std::shared_ptr<DbBackupTask> second;
  std::atomic<bool> resumed{false};
  std::atomic<bool> answered{false};
  std::thread resume;
  events_.on_emit([&](std::string_view name, const Json& payload) {
    if (name == "db-backup-progress" && payload.value("framesDone", 0) == 1) {
      (void)storage().set_faults({{"expired_token", true}});
    }
    if (name != "db-backup-sts-expired") return;
    EXPECT_FALSE(store_->working_ids().contains(kTaskId));
    auto saved = load_db_state(dir_ / "state", kTaskId);
    ASSERT_TRUE(saved && *saved);
    second = task_for(std::move(**saved));
    resume = std::thread([&] {
      resumed = store_->insert_for_resume(kTaskId, second);
      answered = true;
    });
    // Until the resume has either been answered or waits for this run to leave.
    while (!answered && store_->waiting() == 0)
      std::this_thread::yield();
  });
  run(first);
  events_.on_emit({});
  resume.join();
  EXPECT_TRUE(resumed);
  ASSERT_EQ(store_->find(kTaskId), second);

  ASSERT_TRUE(storage().set_faults(Json::object()));
  events_.clear();
  run_db_backup_task(*app_, store_, second, kTaskId, false, std::stop_token{});
  EXPECT_TRUE(events_.last("db-backup-complete").value("success", false));
  EXPECT_EQ(store_->find(kTaskId), nullptr);
}

// A run that still works on the record is another matter: the resume is refused.
TEST_F(DbBackupRun, AResumeOfARunThatStillWorksIsRefused) {
  auto working = task_for(record(content(kChunk)));
  store_->insert(kTaskId, working);
  EXPECT_TRUE(store_->working_ids().contains(kTaskId));
  EXPECT_FALSE(store_->insert_for_resume(kTaskId, task_for(record(content(kChunk)))));
  EXPECT_EQ(store_->find(kTaskId), working);
}

}  // namespace
}  // namespace veltrin
