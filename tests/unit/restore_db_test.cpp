/*
 * Checks the restore of encrypted database backups, from an object built in memory to the plain
 * output file. Each object is written to a temporary input, and restore_db_backup tries the layout
 * with length fields first and the older one without them second. When both passes fail, the error
 * joins their two texts, which both() rebuilds. restore_db_backup_any_key repeats this with the
 * key derived for the object and then with the master key.
 */
#include "download/restore_db.h"

#include <gtest/gtest.h>

#include "crypto/stream_format.h"
#include "stream_fixtures.h"
#include "test_support.h"

namespace veltrin {
namespace {

using testing::assemble;
using testing::Bytes;
using testing::pattern;

constexpr std::uint64_t kChunk = 64;
const Bytes kMaster(32, 0x5a);
constexpr std::string_view kObjectKey = "p/db/sales_20260101.bak.dbenc";
const std::string kAuth = "DecryptionFailed";

// The derived key depends on the object key as well as the master key, so the same kObjectKey must
// be given to the restore.
Bytes object_key() {
  const SecretBytes key = derive_file_key(kMaster, kObjectKey);
  return Bytes(key.span().begin(), key.span().end());
}

Bytes zstd(const Bytes& plain) {
  return zstd_compress_record(plain).value();
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// dir has to stay the first member, since the initialisers of the two paths use it and members are
// initialised in declaration order.
struct Restore {
  testing::TempDir dir;
  std::filesystem::path input = dir / "in.dbenc.download";
  std::filesystem::path output = dir / "out.restore.tmp";

  // The default key is the master key itself; no key is derived on this path.
  std::expected<void, std::string> run(const Bytes& object,
                                       std::span<const std::uint8_t> key = kMaster) {
    testing::write_text(input, std::string(object.begin(), object.end()));
    return restore_db_backup(key, input, output);
  }
  Bytes restored() const {
    const std::string text = testing::read_text(output);
    return Bytes(text.begin(), text.end());
  }
};

std::string both(const std::string& first, const std::string& second) {
  return "数据库备份流式恢复失败: " + first + "；旧格式兼容恢复失败: " + second;
}

// Frames are counted from 1 in the messages.
std::string auth_failure(int frame) {
  return "数据库备份第 " + std::to_string(frame) + " 帧解密失败: " + kAuth;
}

TEST(RestoreDbBackup, BothLayoutsWithZstdAndRawFrames) {
  const Bytes a = pattern(kChunk);
  const Bytes b(kChunk, 0x42);
  const Bytes tiny = {'x', 'y'};
  {
    Restore r;
    // Compressed and raw frames are mixed in one object, so each has to be judged on its own. The
    // empty last frame adds nothing to the output but still ends the stream.
    ASSERT_TRUE(r.run(assemble(kMaster, kChunk, {zstd(a), tiny, b, {}})));
    EXPECT_EQ(r.restored(), concat({a, tiny, b}));
  }
  {
    // The older layout has no length fields: every frame but the last fills a chunk.
    Restore r;
    const Bytes zeros(kChunk, 0);
    auto older = r.run(assemble(kMaster, kChunk, {a, b, zstd(zeros)}, false));
    ASSERT_TRUE(older) << older.error();
    EXPECT_EQ(r.restored(), concat({a, b, zeros}));
  }
}

TEST(RestoreDbBackup, FrameLengthBounds) {
  // The limit applies to the stored frame, which is 16 bytes longer than its content. For a chunk
  // of 64 it is 1048720, so bound - 16 bytes just fit and bound - 15 are stored as 1048721 and
  // refused.
  const std::uint64_t bound = 2 * kChunk + 1048592;
  {
    Restore r;
    const Bytes largest(bound - 16, 0x07);
    ASSERT_TRUE(r.run(assemble(kMaster, kChunk, {largest})));
    EXPECT_EQ(r.restored(), largest);
  }
  {
    Restore r;
    auto result = r.run(assemble(kMaster, kChunk, {Bytes(bound - 15, 0x07)}));
    EXPECT_EQ(result.error(),
              both("数据库备份第 1 帧长度异常: " + std::to_string(bound + 1) + " bytes",
                   auth_failure(1)));
  }
  {
    // Only the header of a good object is kept; the frame put behind it claims 15 bytes, too few
    // for the 16 that sealing adds. The older pass knows no lengths, so it fails at decryption
    // instead.
    Restore r;
    Bytes object = assemble(kMaster, kChunk, {pattern(1)});
    object.resize(kStreamHeaderSize);
    testing::append_u32_le(object, 15);
    object.resize(object.size() + 15);
    EXPECT_EQ(r.run(object).error(), both("数据库备份第 1 帧长度异常: 15 bytes", auth_failure(1)));
  }
}

TEST(RestoreDbBackup, FailureTextsOfBothPasses) {
  const Bytes good = assemble(kMaster, kChunk, {pattern(kChunk), pattern(kChunk), pattern(3)});
  const Bytes header(good.begin(), good.begin() + kStreamHeaderSize);
  // Two whole frames of 4 + 64 + 16 bytes remain. The second was not sealed as the last one, so
  // the cut shows as a decryption failure in frame 2. The older pass takes the length field for
  // ciphertext and fails at frame 1 already.
  Bytes cut(good.begin(), good.begin() + kStreamHeaderSize + 2 * (4 + kChunk + 16));
  Bytes magic = good;
  magic[0] = 'X';
  Bytes version = good;
  version[4] = 2;
  // 6400 zero bytes shrink to a small frame that decrypts well, but they would expand to 100 times
  // the chunk size.
  Bytes bomb = assemble(kMaster, kChunk, {zstd(Bytes(100 * kChunk, 0))});

  const struct {
    const char* name;
    Bytes object;
    std::string error;
  } cases[] = {
      {"5 bytes", Bytes(good.begin(), good.begin() + 5),
       both("数据库备份文件过小: 5 bytes", "数据库备份文件过小: 5 bytes")},
      {"header only", header,
       both("数据库备份不包含任何加密帧", "旧格式数据库备份不包含任何加密帧")},
      {"magic", magic,
       both("解析数据库备份文件头失败: InvalidHeader", "解析数据库备份文件头失败: InvalidHeader")},
      {"version", version,
       both("解析数据库备份文件头失败: UnsupportedVersion(2)",
            "解析数据库备份文件头失败: UnsupportedVersion(2)")},
      {"cut after a frame", cut, both(auth_failure(2), auth_failure(1))},
      {"wrong key", assemble(Bytes(32, 1), kChunk, {pattern(5)}),
       both(auth_failure(1), auth_failure(1))},
  };
  for (const auto& c : cases) {
    Restore r;
    auto result = r.run(c.object);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
  Restore r;
  auto expanded = r.run(bomb);
  ASSERT_FALSE(expanded);
  // Only the start is compared, as the reason that follows is not fixed here.
  EXPECT_TRUE(expanded.error().starts_with("数据库备份流式恢复失败: 数据库备份帧解压失败: "))
      << expanded.error();
}

TEST(RestoreDbBackup, PerObjectKeyFirstThenMasterKey) {
  for (const Bytes& key : {object_key(), kMaster}) {
    Restore r;
    // The last frame is raw and 9 bytes longer than a chunk, which the layout with length fields
    // allows.
    const Bytes object = assemble(key, kChunk, {zstd(pattern(kChunk)), pattern(kChunk + 9)});
    testing::write_text(r.input, std::string(object.begin(), object.end()));
    ASSERT_TRUE(restore_db_backup_any_key(kMaster, kObjectKey, r.input, r.output));
    EXPECT_EQ(r.restored(), concat({pattern(kChunk), pattern(kChunk + 9)}));
  }
  Restore r;
  const Bytes object = assemble(Bytes(32, 1), kChunk, {pattern(5)});
  testing::write_text(r.input, std::string(object.begin(), object.end()));
  auto result = restore_db_backup_any_key(kMaster, kObjectKey, r.input, r.output);
  // Each of the two keys goes through both layouts, so the text holds four failures at frame 1.
  const std::string one_key = both(auth_failure(1), auth_failure(1));
  EXPECT_EQ(result.error(), one_key + "\n兼容旧格式解密也失败: " + one_key);
}

}  // namespace
}  // namespace veltrin
