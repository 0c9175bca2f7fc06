/*
 * Tests the registry of tasks that are being started and the guard that keeps an entry in it. A
 * StartingTaskGuard marks its task on construction and clears it on destruction, so the tests look
 * at list_starting_tasks() while guards live and again after they have gone, including on early
 * return, after a move and from several threads at once.
 */
#include "app/starting_tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <expected>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace veltrin {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

TEST(StartingTaskRegistry, MarksReplacesAndClears) {
  StartingTaskRegistry registry;
  EXPECT_THAT(registry.list_starting_tasks(), IsEmpty());

  EXPECT_EQ(registry.mark_task_starting("a", StartingKind::files), "a");
  registry.mark_task_starting("b", StartingKind::files);
  // Marking an id again replaces its kind and adds no second entry.
  registry.mark_task_starting("b", StartingKind::database);
  EXPECT_THAT(registry.list_starting_tasks(),
              UnorderedElementsAre(StartingTask{"a", StartingKind::files},
                                   StartingTask{"b", StartingKind::database}));

  registry.clear_task_starting("a");
  // Clearing an id that is already gone, or never was there, does nothing.
  registry.clear_task_starting("a");
  registry.clear_task_starting("never there");
  EXPECT_THAT(registry.list_starting_tasks(),
              UnorderedElementsAre(StartingTask{"b", StartingKind::database}));
}

TEST(StartingTaskRegistry, KindTexts) {
  EXPECT_EQ(starting_kind_text(StartingKind::files), "files");
  EXPECT_EQ(starting_kind_text(StartingKind::database), "database");
}

// A start command shaped like the real ones: the entry lives while it prepares.
std::expected<std::string, std::string> start(StartingTaskRegistry& registry, std::string id,
                                              bool path_ok,
                                              std::vector<StartingTask>& seen_while_preparing) {
  StartingTaskGuard guard(id, StartingKind::files, registry);
  // Copied out while the guard lives, since the caller can only look after the entry has been
  // cleared.
  seen_while_preparing = registry.list_starting_tasks();
  if (!path_ok) return std::unexpected("bad path");
  return guard.task_id();
}

TEST(StartingTaskGuard, EntryLastsExactlyWhileTheCommandPrepares) {
  StartingTaskRegistry registry;
  for (bool path_ok : {true, false}) {
    SCOPED_TRACE(path_ok);
    std::vector<StartingTask> seen;
    const auto answer = start(registry, "t1", path_ok, seen);
    EXPECT_EQ(answer.has_value(), path_ok);
    EXPECT_THAT(seen, UnorderedElementsAre(StartingTask{"t1", StartingKind::files}));
    EXPECT_THAT(registry.list_starting_tasks(), IsEmpty());
  }
}

TEST(StartingTaskGuard, DroppedUnfinishedTaskClearsItsEntry) {
  StartingTaskRegistry registry;
  {
    // A task's state dropped before it ran, as on runtime shutdown.
    std::optional<StartingTaskGuard> owner;
    owner.emplace("t1", StartingKind::database, registry);
    StartingTaskGuard moved(std::move(*owner));
    // Destroys the guard that was moved from. Only the guard that now owns the entry may clear it,
    // so the entry must survive this.
    owner.reset();
    EXPECT_THAT(registry.list_starting_tasks(),
                UnorderedElementsAre(StartingTask{"t1", StartingKind::database}));
  }
  EXPECT_THAT(registry.list_starting_tasks(), IsEmpty());
}

TEST(StartingTaskGuard, ConcurrentStartsEachHaveTheirEntry) {
  StartingTaskRegistry registry;
  constexpr int kStarts = 8;
  // Both latches and the registry are declared before the threads that use them, so they outlive
  // them.
  std::latch all_marked(kStarts);
  std::latch listed(1);
  std::vector<std::jthread> starts;
  for (int i = 0; i < kStarts; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    starts.emplace_back([&, i] {
      StartingTaskGuard guard("t" + std::to_string(i), StartingKind::files, registry);
      all_marked.count_down();
      // Keeps the guard alive until the main thread has counted the entries.
      listed.wait();
    });
  }
  all_marked.wait();
  EXPECT_EQ(registry.list_starting_tasks().size(), std::size_t{kStarts});
  listed.count_down();
  // Destroying the jthreads joins them, so all eight guards are gone before the last check.
  starts.clear();
  EXPECT_THAT(registry.list_starting_tasks(), IsEmpty());
}

}  // namespace
}  // namespace veltrin
