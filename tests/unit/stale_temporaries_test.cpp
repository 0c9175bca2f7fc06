#include "download/stale_temporaries.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "test_support.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;

const std::string kOwn = "00000000-0000-4000-8000-000000000001";
const std::string kRunning = "00000000-0000-4000-8000-000000000002";
const std::string kDead = "00000000-0000-4000-8000-000000000003";

// Only what a task that no longer runs left beside the target goes: never this task's own, never
// one of a task that runs, never anything else.
TEST(StaleTemporaries, OnlyThoseOfTasksThatNoLongerRunGo) {
  testing::TempDir dir;
  const std::pair<std::string, bool> cases[] = {
      {"report." + kDead + ".enc.download", true},
      {"report." + kDead + ".restore.tmp", true},
      {"report." + kOwn + ".enc.download", false},
      {"report." + kRunning + ".restore.tmp", false},
      {"other." + kDead + ".restore.tmp", false},
      {"report." + kDead + ".txt", false},
      {"report.txt", false},
  };
  for (const auto& [name, removed] : cases)
    testing::write_text(dir / name, "left");
  fs::create_directory(dir / ("report." + kDead + ".download"));
  fs::create_symlink(dir / "report.txt", dir / ("report." + kDead + ".dbenc.download"));

  std::set<std::string> asked;
  StaleTemporaries stale(kOwn, [&](std::string_view id) {
    asked.emplace(id);
    return id == kRunning;
  });
  EXPECT_EQ(stale.remove_for(dir / "report.xlsx"), 2u);
  for (const auto& [name, removed] : cases)
    EXPECT_EQ(fs::exists(dir / name), !removed) << name;
  EXPECT_TRUE(fs::is_directory(dir / ("report." + kDead + ".download")));
  EXPECT_TRUE(fs::is_symlink(dir / ("report." + kDead + ".dbenc.download")));
  EXPECT_EQ(asked, (std::set<std::string>{kRunning, kDead}));

  // The running task has ended by the time a sibling is written: its temporary goes then.
  StaleTemporaries later(kOwn, [](std::string_view) { return false; });
  EXPECT_EQ(later.remove_for(dir / "report.docx"), 1u);
  EXPECT_FALSE(fs::exists(dir / ("report." + kRunning + ".restore.tmp")));
  EXPECT_EQ(later.remove_for(dir / "missing" / "a.txt"), 0u);
}

}  // namespace
}  // namespace veltrin
