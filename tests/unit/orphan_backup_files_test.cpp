/*
 * Covers the clean-up of database backup files left behind in db_temp. One test pins down which
 * file names yield a task id; the others fill a temporary data folder, run
 * remove_orphaned_db_backup_files with a predicate that names the tasks just starting, and look at
 * what is left on disk. A file can be claimed by a record in backup_state, by that predicate or by
 * a process that still has it open for writing.
 */
#include "db/orphan_backup_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "platform/file_held.h"
#include "test_support.h"
#include "util/file_io.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;

// Lower case matters: the same id in upper case is one of the refused names below.
const std::string kId = "0f8e2a6c-3b1d-4c59-9a77-5d2e1f0a8b34";

TEST(OrphanBackupFiles, KnowsOnlyTheNamesBackupsAreGiven) {
  // The kind and the extension must agree: full, copy_full and diff go with .bak, log with .trn.
  // The database name may not be empty, and the date needs eight digits, so 2025015 with its seven
  // is refused.
  const std::pair<std::string, bool> cases[] = {
      {"Sales_full_20250105_090012_" + kId + ".bak", true},
      {"Sales_copy_full_20250105_090012_" + kId + ".bak", true},
      {"Sales_diff_20250105_090012_" + kId + ".bak", true},
      {"Sales_log_20250105_090012_" + kId + ".trn", true},
      {"a_b_full_20250105_090012_" + kId + ".bak", true},  // a database name with "_"
      {"Sales_log_20250105_090012_" + kId + ".bak", false},
      {"Sales_full_20250105_090012_" + kId + ".trn", false},
      {"_full_20250105_090012_" + kId + ".bak", false},
      {"Sales_weekly_20250105_090012_" + kId + ".bak", false},
      {"Sales_full_2025015_090012_" + kId + ".bak", false},
      {"Sales_full_20250105-090012_" + kId + ".bak", false},
      {"Sales_full_20250105_090012_" + kId + ".bak.tmp", false},
      {"Sales_full_20250105_090012_0F8E2A6C-3B1D-4C59-9A77-5D2E1F0A8B34.bak", false},
      {"Sales_full_20250105_090012.bak", false},
      {"notes.txt", false},
  };
  for (const auto& [name, ours] : cases) {
    EXPECT_EQ(db_backup_file_task_id(name), ours ? std::optional(kId) : std::nullopt) << name;
  }
}

// Only a file of ours whose task nothing knows of and that nobody writes goes.
TEST(OrphanBackupFiles, RemovesOnlyFilesNoRecordStartOrWriterClaims) {
  testing::TempDir dir;
  const fs::path temp = dir / "db_temp";
  // Changing the first digit gives each file a task of its own while the name stays valid:
  // name('1') ends in _1f8e2a6c-3b1d-4c59-9a77-5d2e1f0a8b34.bak.
  auto name = [](char digit, std::string_view kind = "full", std::string_view ext = "bak") {
    std::string id = kId;
    id[0] = digit;
    return "Sales_" + std::string(kind) + "_20250105_090012_" + id + "." + std::string(ext);
  };
  const std::string orphan = name('1');
  const std::string orphan_log = name('2', "log", "trn");
  const std::string recorded = name('3');
  const std::string unreadable_record = name('4');
  const std::string starting = name('5');
  const std::string written = name('6');
  for (const auto& file : {orphan, orphan_log, recorded, unreadable_record, starting, written,
                           std::string("notes.txt")}) {
    testing::write_text(temp / file, "backup");
  }
  // A link with a valid name is neither removed nor counted, though its target is an orphan.
  fs::create_symlink(temp / orphan, temp / name('7'));
  // A record names its file by path, whatever its own id; another file's record is damaged.
  testing::write_text(
      dir / "backup_state" / "other.dbjson",
      R"({"taskId":"other","sourceId":"s","backupName":"b","kind":"full",)"
      R"("bakPath":")" +
          (temp / recorded).string() +
          R"(","bakSize":6,"ossKey":"k","nativeCompression":false,)"
          R"("chunkSize":16777216,"noncePrefix":[1,2,3,4],"framesTotal":1,)"
          R"("uploadId":null,"partsDone":{},"sourceSha256":"","status":"Pending"})");
  // This record can't be parsed, but its own file name carries the task id, and that is enough to
  // keep the backup file.
  testing::write_text(
      dir / "backup_state" / (*db_backup_file_task_id(unreadable_record) + ".dbjson"), "{not json");
  // As SQL Server still writing it (where the file system keeps leases, which tell).
  const UniqueFd writer(::open((temp / written).c_str(), O_WRONLY | O_CLOEXEC));
  // The writer has to stay open until the removal has run. Where leases can't tell, the written
  // file counts as an orphan too, so three files go instead of two.
  const bool leases = platform::file_writers(temp / written) == platform::Writers::writing;

  const std::string starting_id = *db_backup_file_task_id(starting);
  const std::size_t removed = remove_orphaned_db_backup_files(
      dir.path(), [&](std::string_view id) { return id == starting_id; });

  // Lists the entries themselves, because the link dangles once its target is gone and fs::exists
  // would then report it as missing.
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(temp))
    left.insert(entry.path().filename().string());
  std::set<std::string> expected = {recorded, unreadable_record, starting, name('7'), "notes.txt"};
  if (leases) expected.insert(written);
  EXPECT_EQ(left, expected);
  EXPECT_EQ(removed, leases ? 2u : 3u);
}

// A FIFO of our naming, put in place of a file, is nothing of ours: left alone, never opened to
// wait for a writer.
TEST(OrphanBackupFiles, LeavesAFifoOfOurNamingAlone) {
  testing::TempDir dir;
  const fs::path fifo = dir / "db_temp" / ("Sales_full_20250105_090012_" + kId + ".bak");
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No record and no starting task claims the name, so the kind of file alone keeps it in place.
  EXPECT_EQ(remove_orphaned_db_backup_files(dir.path(), [](std::string_view) { return false; }),
            0u);
  EXPECT_TRUE(fs::exists(fifo));
}

}  // namespace
}  // namespace veltrin
