#include "backup/key_check.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

namespace veltrin {
namespace {

using S = FileUploadStatus;

const std::string kOld = "5355be071eb15c5d0ec7560f6748414d";
const std::string kNew = "31329824ec287dde80b48d5ab89f1577";

TEST(MasterKeyCheck, IsTheShortenedHmacOfTheLabel) {
  // Vectors made with Python's hmac module.
  std::array<std::uint8_t, 32> counting{};
  std::iota(counting.begin(), counting.end(), std::uint8_t{0});
  std::array<std::uint8_t, 32> ones{};
  ones.fill(0xff);
  EXPECT_EQ(master_key_check(counting), kOld);
  EXPECT_EQ(master_key_check(ones), kNew);
}

FileUploadState file(const std::string& name, FileUploadStatus status, bool parts) {
  FileUploadState f;
  f.relative_path = name;
  f.oss_key = "p/b/" + name + ".enc";
  f.status = std::move(status);
  if (parts) {
    f.upload_id = "u-" + name;
    f.parts_done = {{1, "e1"}, {2, "e2"}};
    f.parts_total = 3;
    f.source_sha256 = std::string(64, 'a');
  }
  return f;
}

BackupState state(std::string key_check, std::vector<FileUploadState> files) {
  BackupState s;
  s.task_id = "t-1";
  s.files = std::move(files);
  s.key_check = std::move(key_check);
  return s;
}

// The parts a file has sent under one key are never carried on under another: such a file
// starts again, its earlier upload kept for its abort.
TEST(AdoptMasterKey, StartsFilesAgainWhenTheirPartsWereSealedUnderAnotherOrAnUnknownKey) {
  for (const std::string& recorded : {kOld, std::string()}) {
    SCOPED_TRACE(recorded.empty() ? "older record without a check" : "another key");
    BackupState s =
        state(recorded, {file("a", S::uploading(), true), file("b", S::pending(), false),
                         file("c", S::failed("x"), true)});
    s.files[1].upload_id = "u-b";  // opened, nothing sealed yet: carried on
    if (recorded.empty()) s.files.push_back(file("d", S::completed(), false));
    const BackupState before = s;

    auto adopted = adopt_master_key(s, kNew);
    ASSERT_TRUE(adopted) << adopted.error();
    EXPECT_TRUE(*adopted);
    EXPECT_EQ(s.key_check, kNew);
    for (std::size_t i : {0u, 2u}) {
      EXPECT_FALSE(s.files[i].upload_id) << i;
      EXPECT_TRUE(s.files[i].parts_done.empty()) << i;
      EXPECT_EQ(s.files[i].status, before.files[i].status) << i;
      EXPECT_EQ(s.files[i].source_sha256, before.files[i].source_sha256) << i;
    }
    EXPECT_EQ(s.files[1], before.files[1]);
    if (recorded.empty()) {
      EXPECT_EQ(s.files[3], before.files[3]);
    }
    EXPECT_EQ(s.abandoned_uploads,
              (std::vector<OpenUpload>{{"p/b/a.enc", "u-a"}, {"p/b/c.enc", "u-c"}}));
  }
}

TEST(AdoptMasterKey, KeepsATaskOfTheSameKeyAndRefusesOneCompletedUnderAnother) {
  const BackupState same = state(kNew, {file("a", S::uploading(), true)});
  BackupState s = same;
  auto adopted = adopt_master_key(s, kNew);
  ASSERT_TRUE(adopted);
  EXPECT_FALSE(*adopted);
  EXPECT_EQ(s, same);
  EXPECT_FALSE(refuses_master_key(s, kNew));

  // Completed objects of the other key would leave a backup that no one key restores.
  const BackupState mixed =
      state(kOld, {file("a", S::completed(), false), file("b", S::uploading(), true)});
  s = mixed;
  EXPECT_TRUE(refuses_master_key(s, kNew));
  adopted = adopt_master_key(s, kNew);
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error(), "主密钥已更换，无法续传用原密钥加密的备份，请重新创建备份");
  EXPECT_EQ(s, mixed);
  EXPECT_FALSE(refuses_master_key(s, kOld));
  // Without a recorded check the completed files are taken as they are.
  EXPECT_FALSE(refuses_master_key(state("", mixed.files), kNew));
}

}  // namespace
}  // namespace veltrin
