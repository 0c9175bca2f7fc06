#include "download/download_names.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace veltrin {
namespace {

TEST(DownloadNames, StripEncryptedSuffix) {
  const std::pair<std::string, std::string> cases[] = {
      {"a.txt.enc", "a.txt"}, {"b.bak.dbenc", "b.bak"}, {"a.enc.enc", "a.enc"},        {".enc", ""},
      {"enc", "enc"},         {"x.ENC", "x.ENC"},       {"x.dbenc.bak", "x.dbenc.bak"}};
  for (const auto& [in, out] : cases)
    EXPECT_EQ(strip_encrypted_suffix(in), out) << in;
}

TEST(DownloadNames, ObjectKindBySuffix) {
  const std::pair<std::string, ObjectKind> cases[] = {{"p/x.dbenc", ObjectKind::database_backup},
                                                      {"p/x.enc", ObjectKind::file_backup},
                                                      {".enc", ObjectKind::file_backup},
                                                      {"p/x.ENC", ObjectKind::other},
                                                      {"p/x.Enc", ObjectKind::other},
                                                      {"p/x.dbenc.bak", ObjectKind::other},
                                                      {"p/x", ObjectKind::other},
                                                      {"enc", ObjectKind::other}};
  for (const auto& [key, kind] : cases)
    EXPECT_EQ(object_kind(key), kind) << key;
}

TEST(DownloadNames, TemporaryBesideReplacesTheExtension) {
  const std::pair<std::string, std::string> cases[] = {
      {"/d/report.xlsx", "/d/report.T.enc.download"},
      {"/d/archive.tar.gz", "/d/archive.tar.T.enc.download"},
      {"/d/README", "/d/README.T.enc.download"},
      {"/d/.profile", "/d/.profile.T.enc.download"}};
  for (const auto& [target, temporary] : cases) {
    EXPECT_EQ(temporary_beside(target, "T.enc.download").string(), temporary) << target;
  }
}

TEST(DownloadNames, NamesThatLeaveTheFolderAreRefused) {
  for (const char* good : {"a.txt", "sub/a.txt", "name\\with-backslash.txt", "..a", "a..b/c"}) {
    EXPECT_TRUE(check_download_name(good)) << good;
  }
  for (const char* bad : {"", "../x", "/etc/x", "\\x", "C:\\x", "c:x", "a\\..\\..\\x", "a/./b", ".",
                          "sub/..", "a\nb", "tab\there"}) {
    auto r = check_download_name(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("文件名无法安全保存到目标目录: ")) << r.error();
  }
  EXPECT_EQ(check_download_name("a\nb").error(), "文件名无法安全保存到目标目录: a?b");
}

TEST(DownloadNames, SaveDirMustBeAbsolute) {
  EXPECT_TRUE(check_save_dir("/home/u/restore"));
  for (const char* bad : {"", "relative/dir", "./x", "C:\\restore"}) {
    EXPECT_EQ(check_save_dir(bad).error(), "保存目录必须是绝对路径") << bad;
  }
}

TEST(DownloadNames, ResolvesInsideFollowsLinksThatExist) {
  testing::TempDir base;
  testing::TempDir outside;
  std::filesystem::create_directory(base / "sub");
  std::filesystem::create_directory_symlink(outside.path(), base / "out");
  std::filesystem::create_directory_symlink(base / "sub", base / "in");
  EXPECT_TRUE(resolves_inside(base / "a.txt", base.path()));
  EXPECT_TRUE(resolves_inside(base / "new/deeper/a.txt", base.path()));
  EXPECT_TRUE(resolves_inside(base / "in/a.txt", base.path()));
  EXPECT_FALSE(resolves_inside(base / "out/a.txt", base.path()));
  EXPECT_FALSE(resolves_inside(base.path(), base.path()));
  std::filesystem::create_symlink("/etc/passwd", base / "passwd");
  EXPECT_FALSE(resolves_inside(base / "passwd", base.path()));
}

}  // namespace
}  // namespace veltrin
