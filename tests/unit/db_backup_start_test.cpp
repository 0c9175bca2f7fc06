/*
 * Checks the decisions made before a database backup starts: frame size and count, file and object
 * names, and the folder the server writes to. The functions are called directly, and only the
 * folder test touches the disk.
 */
#include "db/db_backup_start.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace veltrin {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

constexpr std::uint64_t kMiB = 1 << 20;

TEST(DbBackupStart, CutsFilesIntoAtMost9000FramesOfWholeMiB) {
  struct Case {
    std::uint64_t size;
    std::uint64_t chunk;
    std::uint32_t frames;
  };
  // 9000 frames of 16 MiB are 150,994,944,000 bytes. One byte more would need frame 9001, so the
  // frame grows to 17 MiB and the count drops to 8471, the last frame being partly filled. An
  // empty file still has one frame.
  const Case cases[] = {
      {0, 16 * kMiB, 1},
      {16 * kMiB, 16 * kMiB, 1},
      {16 * kMiB + 1, 16 * kMiB, 2},
      {150'994'944'000, 16 * kMiB, 9000},
      {150'994'944'001, 17 * kMiB, 8471},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(db_chunk_size(c.size), c.chunk) << c.size;
    auto state = initial_db_state({"t", "s", "n", DbBackupKind::full, "/x", c.size, false, "k"});
    ASSERT_TRUE(state);
    EXPECT_EQ(state->chunk_size, c.chunk);
    EXPECT_EQ(state->frames_total, c.frames) << c.size;
  }
}

TEST(DbBackupStart, NamesFilesAndObjectsAfterTheKind) {
  // File names carry local time, so the zone is fixed to keep the expected names the same on each
  // machine.
  const ScopedEnv zone("TZ", "Asia/Shanghai");
  // 2025-01-05 01:00:12 UTC is 09:00:12 in Shanghai.
  const auto when = std::chrono::sys_days{std::chrono::year{2025} / 1 / 5} + std::chrono::hours(1) +
                    std::chrono::seconds(12);
  EXPECT_EQ(db_backup_file_name("Sales", DbBackupKind::full, when, "id1"),
            "Sales_full_20250105_090012_id1.bak");
  EXPECT_EQ(db_backup_file_name("Sales", DbBackupKind::diff, when, "id1"),
            "Sales_diff_20250105_090012_id1.bak");
  EXPECT_EQ(db_backup_file_name("Sales", DbBackupKind::log, when, "id1"),
            "Sales_log_20250105_090012_id1.trn");
  EXPECT_EQ(db_object_key("u123/", "Nightly", "Sales_log_x.trn"),
            "u123/Nightly/Sales_log_x.trn.dbenc");
  // The prefix is joined as it stands: without its own slash it runs into the backup name.
  EXPECT_EQ(db_object_key("u123", "Nightly", "f.bak"), "u123Nightly/f.bak.dbenc");
}

TEST(DbBackupStart, KeepsTheDatabaseNameInsideItsFolder) {
  // Blanks, Chinese characters and a dot inside a name stay. In "../etc/x" the two dots and the
  // slash each become an underscore, so the result cannot leave its folder. The byte \xff is not
  // UTF-8 and is replaced too.
  EXPECT_EQ(safe_file_component("Sales 2025 库"), "Sales 2025 库");
  EXPECT_EQ(safe_file_component("../etc/x"), "___etc_x");
  EXPECT_EQ(safe_file_component("a\\b'c\td"), "a_b_c_d");
  EXPECT_EQ(safe_file_component("v1.2"), "v1.2");
  EXPECT_EQ(safe_file_component("\xff"), "_");
}

TEST(DbBackupStart, UsesTheServersFolderOnlyWhenItIsAnExistingFolderHere) {
  TempDir dir;
  EXPECT_EQ(usable_server_folder(dir.path().string()), dir.path());
  EXPECT_EQ(usable_server_folder(std::nullopt), std::nullopt);
  EXPECT_EQ(usable_server_folder(""), std::nullopt);
  // A server on another machine may report a folder that does not exist here; such a path gives
  // nullopt, as does a relative one.
  EXPECT_EQ(usable_server_folder("C:\\Program Files\\Microsoft SQL Server\\Backup"), std::nullopt);
  EXPECT_EQ(usable_server_folder((dir.path() / "gone").string()), std::nullopt);
  EXPECT_EQ(usable_server_folder("relative"), std::nullopt);
  // "data" does not exist yet, so both levels have to be created.
  auto fallback = fallback_backup_folder(dir.path() / "data");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(*fallback, dir.path() / "data" / "db_temp");
  EXPECT_TRUE(std::filesystem::is_directory(*fallback));
}

}  // namespace
}  // namespace veltrin
