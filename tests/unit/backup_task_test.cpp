#include "backup/backup_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

namespace veltrin {
namespace {

std::shared_ptr<BackupTask> task() {
  return std::make_shared<BackupTask>(nullptr, "/state", BackupState{}, SecretBytes(32));
}

// A resume holds its claim from before it reads the state file until its task runs, so a second
// resume of the same id, or one of a running id, is turned away.
TEST(BackupTaskStoreClaims, OneResumeAtATimeAndNeverOfARunningTask) {
  BackupTaskStore store;
  store.insert("running", task());
  EXPECT_FALSE(store.claim_for_resume("running"));
  {
    auto first = store.claim_for_resume("t-1");
    ASSERT_TRUE(first);
    EXPECT_FALSE(store.claim_for_resume("t-1"));
    EXPECT_TRUE(store.claim_for_resume("t-2"));
    EXPECT_EQ(store.busy_ids(), (std::set<std::string, std::less<>>{"running", "t-1"}));
    std::optional<BackupTaskStore::ResumeClaim> moved = std::move(first);
    EXPECT_FALSE(store.claim_for_resume("t-1"));
  }
  EXPECT_TRUE(store.claim_for_resume("t-1"));
  EXPECT_EQ(store.busy_ids(), (std::set<std::string, std::less<>>{"running"}));
}

// A run that only reports its end is done with its record: it is not busy, and its resume may be
// claimed (the resume then waits for it to leave before it runs).
TEST(BackupTaskStoreClaims, ARunThatIsOnlyFinishingIsNotBusy) {
  BackupTaskStore store;
  const auto finishing = task();
  store.insert("finishing", finishing);
  finishing->mark_finishing();
  EXPECT_EQ(store.busy_ids(), (std::set<std::string, std::less<>>{}));
  const auto claim = store.claim_for_resume("finishing");
  ASSERT_TRUE(claim);
  EXPECT_EQ(store.busy_ids(), (std::set<std::string, std::less<>>{"finishing"}));
  EXPECT_FALSE(store.insert_for_resume("finishing", task(), std::chrono::milliseconds(0)));
  store.leave("finishing", finishing.get());
  EXPECT_TRUE(store.insert_for_resume("finishing", task(), std::chrono::milliseconds(0)));
}

TEST(BackupTaskStoreClaims, RemembersTheTasksThatRanInThisProcess) {
  BackupTaskStore store;
  EXPECT_FALSE(store.has_run("t-1"));
  store.note_run("t-1");
  EXPECT_TRUE(store.has_run("t-1"));
  EXPECT_FALSE(store.has_run("t-2"));
}

}  // namespace
}  // namespace veltrin
