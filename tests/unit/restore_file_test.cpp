/*
 * Checks the restore of encrypted file backups, record by record, from an object built in memory
 * to the plain output file. The key derived for the file is tried first and the master key second;
 * if both fail, the error holds both texts on separate lines. A failure found before decryption
 * reads the same twice, while a damaged stream may get further under the right key than under the
 * other.
 */
#include "download/restore_file.h"

#include <gtest/gtest.h>

#include "crypto/stream_format.h"
#include "stream_fixtures.h"
#include "test_support.h"

namespace veltrin {
namespace {

using testing::assemble;
using testing::Bytes;
using testing::pattern;
using testing::split;

constexpr std::uint64_t kChunk = 64;
const Bytes kMaster(32, 0x5a);
constexpr std::string_view kObjectKey = "p/docs/report.txt.enc";
const std::string kAuthFailure = "decryption failed (wrong key or corrupted data)";

// Must use the same object key as run(), or the first attempt could not open the object.
Bytes file_key() {
  const SecretBytes key = derive_file_key(kMaster, kObjectKey);
  return Bytes(key.span().begin(), key.span().end());
}

struct Restore {
  testing::TempDir dir;
  std::filesystem::path input = dir / "in.enc.download";
  std::filesystem::path output = dir / "out.restore.tmp";

  // Input and output paths are reused, so a second run on the same Restore overwrites the input of
  // the first.
  std::expected<void, std::string> run(const Bytes& object) {
    testing::write_text(input, std::string(object.begin(), object.end()));
    return restore_file_backup(kMaster, kObjectKey, input, output);
  }
  Bytes restored() const {
    const std::string text = testing::read_text(output);
    return Bytes(text.begin(), text.end());
  }
};

std::string both(const std::string& first, const std::string& second) {
  return first + "\n兼容旧格式解密也失败: " + second;
}

// Failures that do not depend on the key read the same in both attempts.
std::string twice(const std::string& text) {
  return both(text, text);
}

TEST(RestoreFileBackup, PerFileKeyFirstThenMasterKey) {
  // 197 bytes make three full records and a last one of 5.
  const Bytes plain = pattern(3 * kChunk + 5);
  for (const Bytes& key : {file_key(), kMaster}) {
    Restore r;
    ASSERT_TRUE(r.run(assemble(key, kChunk, split(plain, kChunk)))) << "key " << key[0];
    EXPECT_EQ(r.restored(), plain);
  }
}

TEST(RestoreFileBackup, RecordLengthBounds) {
  Restore r;
  // An empty record and one of exactly C + 16 bytes are both fine.
  const Bytes full = pattern(kChunk);
  // The limit is 64 + 16 = 80 stored bytes. The empty record comes first here, so it must not be
  // taken for the end of the stream.
  ASSERT_TRUE(r.run(assemble(file_key(), kChunk, {{}, full})));
  EXPECT_EQ(r.restored(), full);
  // One byte more than a chunk is refused, naming its length.
  auto too_long = r.run(assemble(file_key(), kChunk, {pattern(kChunk + 1)}));
  // 65 bytes of content are stored as 81. The length is checked before any decryption, so both
  // keys give the same text.
  EXPECT_EQ(too_long.error(), twice("第 1 帧长度异常: 81 bytes"));
}

TEST(RestoreFileBackup, FailureTextsOfBothAttempts) {
  const Bytes good = assemble(file_key(), kChunk, split(pattern(2 * kChunk), kChunk));
  const Bytes header(good.begin(), good.begin() + kStreamHeaderSize);
  Bytes cut = assemble(file_key(), kChunk, split(pattern(3 * kChunk), kChunk));
  // Keeps two of three records, each 4 + 64 + 16 = 84 bytes. The second now stands at the end but
  // was not sealed as the last, so it fails to decrypt.
  cut.resize(kStreamHeaderSize + 2 * (4 + kChunk + 16));
  // Two whole records that do not end the stream, then a fragment of a length field.
  Bytes stray = cut;
  // With two bytes after it, record 2 is no longer at the end and decrypts; the failure moves to
  // record 3, whose 4-byte length field is incomplete.
  stray.insert(stray.end(), {1, 2});
  Bytes swapped = good;
  const std::size_t record = 4 + kChunk + 16;
  // Both records have the same size, so they can trade places byte for byte. Their lengths stay
  // valid, and only the binding of a record to its position reveals the swap.
  std::swap_ranges(swapped.begin() + kStreamHeaderSize,
                   swapped.begin() + kStreamHeaderSize + record,
                   swapped.begin() + kStreamHeaderSize + record);
  Bytes version = good;
  version[4] = 2;
  Bytes claim = header;
  // The claimed 1000 bytes exceed both the limit of 80 and the 40 bytes that follow.
  testing::append_u32_le(claim, 1000);
  claim.resize(claim.size() + 40);

  const struct {
    const char* name;
    Bytes object;
    std::string error;
  } cases[] = {
      {"12 bytes", Bytes(good.begin(), good.begin() + 12), twice("加密备份文件过小")},
      {"header only", header, twice("加密备份不包含任何数据帧")},
      {"version 2", version, twice("解析加密备份文件头失败: unsupported stream version: 2")},
      // Under the master key these already fail at the first record.
      {"stray bytes", stray, both("第 3 帧长度前缀不完整", "第 1 帧解密失败: " + kAuthFailure)},
      {"cut after a record", cut,
       both("第 2 帧解密失败: " + kAuthFailure, "第 1 帧解密失败: " + kAuthFailure)},
      {"swapped records", swapped, twice("第 1 帧解密失败: " + kAuthFailure)},
      {"length beyond the file", claim, twice("第 1 帧长度异常: 1000 bytes")},
  };
  for (const auto& c : cases) {
    Restore r;
    auto result = r.run(c.object);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

TEST(RestoreFileBackup, WrongMasterKeyNamesTheFirstRecordTwice) {
  Restore r;
  // Neither the master key nor derived from it, so both attempts stop at record 1.
  const Bytes other(32, 0x01);
  auto result = r.run(assemble(other, kChunk, split(pattern(10), kChunk)));
  EXPECT_EQ(result.error(), twice("第 1 帧解密失败: " + kAuthFailure));
}

TEST(RestoreFileBackup, MissingInput) {
  testing::TempDir dir;
  auto result = restore_file_backup(kMaster, kObjectKey, dir / "absent", dir / "out");
  ASSERT_FALSE(result);
  // The system's own reason follows the prefix and may differ, so only the prefix is compared.
  EXPECT_TRUE(result.error().starts_with("打开加密备份失败: ")) << result.error();
}

}  // namespace
}  // namespace veltrin
