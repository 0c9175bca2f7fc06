/*
 * Checks that the last run of each schedule, keyed by id, survives in a file from one ScheduleRuns
 * object to the next. A damaged file costs the history but no later recording.
 */
#include "scheduler/schedule_runs.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace veltrin {
namespace {

using testing::TempDir;

TEST(ScheduleRuns, RemembersEachScheduleAcrossARestart) {
  TempDir dir;
  // The test does not create the "data" folder itself.
  const auto file = dir.path() / "data" / "schedule_runs.json";
  // The odd 123 milliseconds would be lost if times were stored in whole seconds.
  const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1736168400123));
  {
    ScheduleRuns runs(file);
    EXPECT_EQ(runs.last_run("files"), std::nullopt);
    runs.record("files", when);
    runs.record("source-1", when + std::chrono::hours(1));
  }
  ScheduleRuns again(file);
  EXPECT_EQ(again.last_run("files"), when);
  EXPECT_EQ(again.last_run("source-1"), when + std::chrono::hours(1));
  EXPECT_EQ(again.last_run("source-2"), std::nullopt);
}

TEST(ScheduleRuns, AnUnreadableFileOnlyForgets) {
  TempDir dir;
  const auto file = dir.path() / "schedule_runs.json";
  testing::write_text(file, "{not json");
  ScheduleRuns runs(file);
  EXPECT_EQ(runs.last_run("files"), std::nullopt);
  // Recording replaces the damaged text, as the new object on the next line proves.
  runs.record("files", std::chrono::system_clock::time_point(std::chrono::milliseconds(5)));
  EXPECT_EQ(ScheduleRuns(file).last_run("files"),
            std::chrono::system_clock::time_point(std::chrono::milliseconds(5)));
  // Without a path the object still remembers runs while it lives.
  ScheduleRuns memory_only(std::nullopt);
  memory_only.record("files", std::chrono::system_clock::time_point(std::chrono::milliseconds(7)));
  EXPECT_TRUE(memory_only.last_run("files"));
}

}  // namespace
}  // namespace veltrin
