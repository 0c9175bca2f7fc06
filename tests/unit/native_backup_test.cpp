/*
 * Checks the parts of a native SQL Server backup that can be settled without a server: the
 * statement text, the names and paths it accepts, the choice of compression and the disk space
 * needed. The database name and the path end up inside the statement, so they are validated or
 * quoted first, and the backup call has to refuse bad ones before it connects. Space is measured
 * on the target folder or its parent and compared with an estimate plus a reserve.
 */
#include "db/native_backup.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace veltrin {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

TEST(NativeBackup, BuildsTheStatementOfEachKind) {
  struct Case {
    std::string_view database;
    DbBackupKind kind;
    bool compression;
    std::string_view statement;
  };
  // The options depend on the kind: both full kinds get INIT and FORMAT, while differential and
  // log backups get neither. In a bracketed name just the closing bracket is doubled, so "a]b"
  // becomes [a]]b] and the quote in O'Brien stays single.
  const Case cases[] = {
      {"Sales", DbBackupKind::full, true,
       "BACKUP DATABASE [Sales] TO DISK = N'/b/x.bak' WITH COMPRESSION, INIT, CHECKSUM, FORMAT"},
      {"Sales", DbBackupKind::copy_full, true,
       "BACKUP DATABASE [Sales] TO DISK = N'/b/x.bak' WITH COPY_ONLY, COMPRESSION, INIT, "
       "CHECKSUM, FORMAT"},
      {"Sales", DbBackupKind::diff, false,
       "BACKUP DATABASE [Sales] TO DISK = N'/b/x.bak' WITH DIFFERENTIAL, CHECKSUM"},
      {"Sales", DbBackupKind::log, true,
       "BACKUP LOG [Sales] TO DISK = N'/b/x.bak' WITH COMPRESSION, CHECKSUM"},
      {"a]b", DbBackupKind::full, false,
       "BACKUP DATABASE [a]]b] TO DISK = N'/b/x.bak' WITH INIT, CHECKSUM, FORMAT"},
      {"O'Brien", DbBackupKind::log, false,
       "BACKUP LOG [O'Brien] TO DISK = N'/b/x.bak' WITH CHECKSUM"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_backup_statement(c.database, "/b/x.bak", c.kind, c.compression), c.statement);
  }
  EXPECT_EQ(quote_sql_identifier("O'Brien's", '\''), "O''Brien''s");
}

TEST(NativeBackup, AcceptsNamesOfOneTo128BytesWithoutControlCharacters) {
  const std::string han = "库";  // 3 bytes
  std::string forty_two, forty_three;
  // The limit counts bytes and not characters: 42 * 3 = 126 still fits into 128, while 43 * 3 =
  // 129 doesn't.
  for (int i = 0; i < 42; ++i)
    forty_two += han;
  forty_three = forty_two + han;
  for (const std::string& name : {std::string(128, 'a'), forty_two, std::string("Sales")}) {
    EXPECT_TRUE(validate_database_name(name)) << name;
  }
  // Besides length and emptiness this covers tab, line feed, DEL, the C1 control U+0085 in its
  // two-byte form, and a byte that isn't UTF-8.
  for (const std::string& name :
       {std::string(129, 'a'), forty_three, std::string(), std::string("a\tb"), std::string("a\nb"),
        std::string("a\x7f"), std::string("a\xc2\x85"), std::string("\xff")}) {
    auto refused = validate_database_name(name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().display(), "无效的数据库名: " + name);
  }
}

TEST(NativeBackup, CompressesOnEveryEditionButExpressAndWeb) {
  EXPECT_FALSE(edition_compresses("Express Edition (64-bit)"));
  EXPECT_FALSE(edition_compresses("Web Edition (64-bit)"));
  EXPECT_TRUE(edition_compresses("Standard Edition (64-bit)"));
  EXPECT_TRUE(edition_compresses("Developer Edition (64-bit)"));
  // An edition that couldn't be read counts as one that compresses. In the same way a missing or
  // negative size becomes an estimate of 0.
  EXPECT_TRUE(edition_compresses(""));
  EXPECT_EQ(backup_size_estimate(std::nullopt), 0u);
  EXPECT_EQ(backup_size_estimate(-5), 0u);
  EXPECT_EQ(backup_size_estimate(8192), 8192u);
}

TEST(NativeBackup, WantsATenthMoreFreeSpaceThanTheEstimate) {
  EXPECT_TRUE(check_free_space(11 * kGiB, 10 * kGiB));
  // 10 GiB plus a tenth is exactly 11 GiB, so one byte less is refused. The message rounds the
  // free space down to 10 GB, so it never shows as much as is needed.
  auto short_by_one = check_free_space(11 * kGiB - 1, 10 * kGiB);
  ASSERT_FALSE(short_by_one);
  EXPECT_EQ(short_by_one.error(), "磁盘空间不足：备份预计需要约 11 GB，当前可用 10 GB");
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Eleven times this estimate is just over the 64-bit range. The two checks put the need at max /
  // 10, the result of a product held at its maximum; a wrapped product would ask for next to
  // nothing and let the second one pass.
  EXPECT_TRUE(check_free_space(max / 10, max / 11 + 1));
  EXPECT_FALSE(check_free_space(max / 10 - 1, max / 11 + 1));
}

TEST(NativeBackup, MeasuresAMissingFolderAtItsParent) {
  TempDir dir;
  auto here = disk_free_bytes(dir.path());
  ASSERT_TRUE(here);
  EXPECT_GT(*here, 0u);
  // The target folder may not have been created yet, so its parent is asked instead. In the path
  // below the parent is missing as well, and that is an error.
  EXPECT_TRUE(disk_free_bytes(dir.path() / "not-yet"));
  auto nowhere = disk_free_bytes("/no/such/folder/at/all");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), "查询磁盘可用空间失败");
}

TEST(NativeBackup, RefusesBadNamesAndPathsBeforeConnecting) {
  DbSource source;
  source.host = "192.0.2.1";  // would not answer: nothing may reach it
  source.auth = SqlLogin("sa", "pw");
  // The name is refused first, then the path. A quote is not allowed in a path at all, and bytes
  // that aren't UTF-8 appear in the message as U+FFFD so that it remains valid text.
  source.database = "a\tb";
  auto name = mssql_backup_database(source, "/tmp/x.bak", DbBackupKind::full);
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().kind, MssqlError::Kind::invalid_database_name);
  source.database = "Sales";
  auto quote = mssql_backup_database(source, "/tmp/o'x.bak", DbBackupKind::full);
  ASSERT_FALSE(quote);
  EXPECT_EQ(quote.error().display(), "无效的备份路径: /tmp/o'x.bak");
  auto bytes = mssql_backup_database(source, "/tmp/\xff.bak", DbBackupKind::full);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().display(), "无效的备份路径: /tmp/\xEF\xBF\xBD.bak");
}

}  // namespace
}  // namespace veltrin
