/*
 * Checks the naming rules for downloads: how a stored object's suffix is read and stripped, how a
 * temporary beside a target is named and later recognised, and which file names and folders may be
 * written to. Building and recognising a temporary depend on each other, since a name cut to fit
 * must still be known as belonging to its target. The last tests cover the text checks on a name
 * and the check on disk that follows symbolic links.
 */
#include "download/download_names.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace veltrin {
namespace {

TEST(DownloadNames, StripEncryptedSuffix) {
  // One suffix at most is removed, only at the very end and only in lower case: "a.enc.enc" keeps
  // its inner ".enc", and a name that is nothing but ".enc" becomes empty.
  const std::pair<std::string, std::string> cases[] = {
      {"a.txt.enc", "a.txt"}, {"b.bak.dbenc", "b.bak"}, {"a.enc.enc", "a.enc"},        {".enc", ""},
      {"enc", "enc"},         {"x.ENC", "x.ENC"},       {"x.dbenc.bak", "x.dbenc.bak"}};
  for (const auto& [in, out] : cases)
    EXPECT_EQ(strip_encrypted_suffix(in), out) << in;
}

TEST(DownloadNames, ObjectKindBySuffix) {
  // The suffix is compared with case, and must end the key. A ".dbenc" key does not also end in
  // ".enc", so the two kinds cannot overlap.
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
  // Only the last extension gives way, so "archive.tar.gz" keeps ".tar". The leading dot of
  // ".profile" does not start an extension, and the whole name is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"/d/report.xlsx", "/d/report.T.enc.download"},
      {"/d/archive.tar.gz", "/d/archive.tar.T.enc.download"},
      {"/d/README", "/d/README.T.enc.download"},
      {"/d/.profile", "/d/.profile.T.enc.download"}};
  for (const auto& [target, temporary] : cases) {
    EXPECT_EQ(temporary_beside(target, "T.enc.download").string(), temporary) << target;
  }
}

std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i)
    out += text;
  return out;
}

constexpr std::string_view kTask = "0b1c2d3e-4f50-4617-8899-aabbccddeeff";

// A temporary must fit wherever its target does: beside a long name the part kept of the target's
// name is cut, at the end of a character, so that the whole stays within 255 bytes.
TEST(DownloadNames, TemporaryBesideALongNameIsCutToFit) {
  const std::string replacement = std::string(kTask) + ".enc.download";  // 49 bytes
  // The replacement and its dot take 50 bytes, which leaves 205 for the kept part. At three bytes
  // a character 68 fit (204 bytes, 254 in all), while 205 single-byte letters fill the 255
  // exactly. The last row has a kept part of just 205 bytes and is not cut.
  const std::pair<std::string, std::string> cases[] = {
      {repeat("长", 70), repeat("长", 68) + "." + replacement},  // 260 bytes in full
      {repeat("长", 70) + ".txt", repeat("长", 68) + "." + replacement},
      {repeat("长", 85), repeat("长", 68) + "." + replacement},
      {std::string(251, 'n') + ".bin", std::string(205, 'n') + "." + replacement},
      {std::string(255, 'n'), std::string(205, 'n') + "." + replacement},
      {"." + std::string(254, 'p'), "." + std::string(204, 'p') + "." + replacement},
      {std::string(205, 'n') + ".bin", std::string(205, 'n') + "." + replacement}};
  for (const auto& [name, temporary] : cases) {
    const auto made = temporary_beside(std::filesystem::path("/d") / name, replacement);
    EXPECT_LE(made.filename().string().size(), 255u) << name;
    EXPECT_EQ(made, std::filesystem::path("/d") / temporary) << name.size();
  }
}

// Which names beside a target are temporaries of ours for it, and of which task.
TEST(DownloadNames, TemporariesOfATargetAreKnownByTheirNames) {
  const std::string t(kTask);
  const std::string cut = repeat("长", 68);
  struct Case {
    std::string target;
    std::string name;
    bool ours;
  };
  // A match needs the target's kept name, a lower-case task id in full and one of the known
  // endings. For the 85-character target the uncut form is not ours, because a temporary made for
  // it would have been cut to 68 characters.
  const Case cases[] = {
      {"report.xlsx", "report." + t + ".enc.download", true},
      {"report.xlsx", "report." + t + ".dbenc.download", true},
      {"report.xlsx", "report." + t + ".restore.tmp", true},
      {"report.xlsx", "report." + t + ".download", true},
      {"report.docx", "report." + t + ".restore.tmp", true},  // a sibling's: the same name
      {"README", "README." + t + ".enc.download", true},
      {".profile", ".profile." + t + ".enc.download", true},
      {repeat("长", 85), cut + "." + t + ".enc.download", true},
      {repeat("长", 85), cut + "." + t + ".restore.tmp", true},
      {repeat("长", 85), repeat("长", 85) + "." + t + ".restore.tmp", false},
      {"report.xlsx", "report.xlsx", false},
      {"report.xlsx", "other." + t + ".enc.download", false},
      {"report.xlsx", "report." + t + ".txt", false},
      {"report.xlsx", "report.notes.enc.download", false},
      {"report.xlsx", "report.x" + t + ".restore.tmp", false},
      {"report.xlsx", "report." + t.substr(1) + ".restore.tmp", false},
      {"report.xlsx", "report.0B1C2D3E-4F50-4617-8899-AABBCCDDEEFF.restore.tmp", false},
      {"report.xlsx", "report.0b1c2d3e-4f50-4617-8899-aabbccddeefg.restore.tmp", false},
      {"report.xlsx", "report." + t + ".restore.tmp.bak", false},
      {"report.xlsx", "report." + t + ".Restore.tmp", false},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_temporary_name(c.name);
    // A name that does not parse has no parts to compare with the target, so the parse result is
    // tested first.
    const bool ours = parsed && is_temporary_of(*parsed, std::filesystem::path("/d") / c.target);
    EXPECT_EQ(ours, c.ours) << c.target << " / " << c.name;
    if (ours) {
      EXPECT_EQ(parsed->task_id, t);
    }
  }
}

TEST(DownloadNames, NamesThatLeaveTheFolderAreRefused) {
  // Only a whole ".." component counts, so "..a" and "a..b" pass. A backslash inside a plain name
  // passes too.
  for (const char* good : {"a.txt", "sub/a.txt", "name\\with-backslash.txt", "..a", "a..b/c"}) {
    EXPECT_TRUE(check_download_name(good)) << good;
  }
  // Backslashes count as separators when looking for "..", and a leading one or a drive prefix is
  // refused. "sub/.." is refused although it would not climb above the folder.
  for (const char* bad : {"", "../x", "/etc/x", "\\x", "C:\\x", "c:x", "a\\..\\..\\x", "a/./b", ".",
                          "sub/..", "a\nb", "tab\there"}) {
    auto r = check_download_name(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("文件名无法安全保存到目标目录: ")) << r.error();
  }
  EXPECT_EQ(check_download_name("a\nb").error(), "文件名无法安全保存到目标目录: a?b");
  // Control characters are shown as "?", and the echo stops after 256 characters: the "?" and 255
  // letters. The size given is that of the whole name, 1 + 10000 bytes.
  const std::string long_name = "\n" + std::string(10'000, 'n');
  EXPECT_EQ(check_download_name(long_name).error(),
            "文件名无法安全保存到目标目录: ?" + std::string(255, 'n') + "…(10001 bytes)");
}

TEST(DownloadNames, SaveDirMustBeAbsolute) {
  EXPECT_TRUE(check_save_dir("/home/u/restore"));
  // A Windows drive path is not absolute here and is refused like a relative one.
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
  // The missing folders "new/deeper" do not matter: only the part that exists can hold links to
  // follow.
  EXPECT_TRUE(resolves_inside(base / "new/deeper/a.txt", base.path()));
  EXPECT_TRUE(resolves_inside(base / "in/a.txt", base.path()));
  EXPECT_FALSE(resolves_inside(base / "out/a.txt", base.path()));
  // The folder itself does not count as inside itself.
  EXPECT_FALSE(resolves_inside(base.path(), base.path()));
  // A link in the last place is followed as well, not only links among the parent folders.
  std::filesystem::create_symlink("/etc/passwd", base / "passwd");
  EXPECT_FALSE(resolves_inside(base / "passwd", base.path()));
}

}  // namespace
}  // namespace veltrin
