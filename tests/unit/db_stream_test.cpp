/*
 * Cuts backups into frames, seals each frame into the body of one upload part and checks that the
 * joined bodies restore to the same bytes. DbFrames decides the cut, db_backup_reservation gives
 * the upper bound of the stored size, and db_part_body or a reused DbPartSealer turns a frame into
 * a record. The keys and the nonce prefix are fixed, so a part built twice has to come out equal,
 * and several tests compare builds on that basis. The restoring tests write the object to a
 * temporary folder and read the result back from there.
 */
#include "db/db_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "download/restore_db.h"
#include "test_support.h"

namespace veltrin {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kMiB = 1ull << 20;
// Small, so that a few kilobytes already give several frames.
constexpr std::uint64_t kChunk = 4096;
constexpr StreamNoncePrefix kPrefix = {0x0a, 0x1b, 0x2c, 0x3d};
constexpr std::string_view kObjectKey = "u123/Nightly/Sales_full_20250105_090012_t1.bak.dbenc";
// The key has to be 32 bytes long: Refusals shows that 31 are turned down.
const Bytes kMaster(32, 0x6c);

Bytes to_bytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// Incompressible and the same on every run, so no raw frame starts like a zstd frame by chance.
Bytes noise(std::size_t size) {
  std::mt19937 generator(20250105);
  Bytes bytes(size);
  for (auto& byte : bytes)
    byte = static_cast<std::uint8_t>(generator());
  return bytes;
}

// Page-like content: repetitive text that zstd shrinks, between pages of noise it cannot.
Bytes mixed_backup() {
  // Rows are added until they pass 4396 bytes, which happens at 4412. With 8192 bytes of noise and
  // 700 zeros the total is 13304: four frames, the last of 1016 bytes. Frame 0 is all text, frame
  // 2 all noise, and frames 1 and 3 are mixed.
  Bytes out;
  for (int i = 0; out.size() < kChunk + 300; ++i) {
    const std::string row = "row " + std::to_string(i) + " | Sales | 2025-01-05 | 100.00\n";
    out.insert(out.end(), row.begin(), row.end());
  }
  const Bytes pages = noise(2 * kChunk);
  out.insert(out.end(), pages.begin(), pages.end());
  out.insert(out.end(), 700, 0);
  return out;
}

// master_key is only a view. It points at kMaster, which lives as long as the program, so the
// result can be returned and copied freely.
DbObjectParams params(const DbFrames& frames, bool native_compression) {
  return {.master_key = kMaster,
          .object_key = kObjectKey,
          .nonce_prefix = kPrefix,
          .frames = frames,
          .native_compression = native_compression};
}

// Copies one frame out of the file's bytes. The length is already cut to the end of the file for
// the last frame, so the copy stays within `file` for an index below count().
Bytes frame_of(const Bytes& file, const DbFrames& frames, std::uint32_t index) {
  const auto begin = file.begin() + static_cast<std::ptrdiff_t>(frames.offset(index));
  return Bytes(begin, begin + static_cast<std::ptrdiff_t>(frames.length(index)));
}

// Part bodies in the given order of frame indexes, each from the file read back from disk.
std::vector<Bytes> build_parts(const std::filesystem::path& bak, const DbObjectParams& object,
                               const std::vector<std::uint32_t>& order) {
  const Bytes file = to_bytes(testing::read_text(bak));
  // Each body goes into the slot of its frame index, so the result does not depend on the order of
  // building. A part that fails is reported and its slot stays empty.
  std::vector<Bytes> parts(object.frames.count());
  for (const std::uint32_t index : order) {
    auto body = db_part_body(object, index, frame_of(file, object.frames, index));
    EXPECT_TRUE(body.has_value()) << body.error().text();
    if (body) parts[index] = std::move(*body);
  }
  return parts;
}

std::vector<std::uint32_t> all_frames(const DbFrames& frames, bool reversed = false) {
  std::vector<std::uint32_t> order(frames.count());
  for (std::uint32_t i = 0; i < frames.count(); ++i)
    order[i] = i;
  if (reversed) std::reverse(order.begin(), order.end());
  return order;
}

// The object is the bodies joined by index with nothing between them, which is what the storage
// makes of the uploaded parts.
void write_object(const std::filesystem::path& path, const std::vector<Bytes>& parts) {
  std::string object;
  for (const Bytes& part : parts)
    object.append(part.begin(), part.end());
  testing::write_text(path, object);
}

TEST(DbStreamFrames, Geometry) {
  struct Case {
    std::uint64_t size;
    std::uint32_t count;
    std::uint64_t last_length;
  };
  // The count is the size divided by the chunk, rounded up, but at least 1. So 3 * 4096 - 1 =
  // 12287 bytes give 3 frames, the last holding 4095.
  const Case cases[] = {
      {0, 1, 0},                // an empty file is one empty frame
      {1, 1, 1},                //
      {kChunk, 1, kChunk},      // exact multiple: no empty frame after it
      {2 * kChunk, 2, kChunk},  //
      {2 * kChunk + 1, 3, 1},   // one byte over
      {3 * kChunk - 1, 3, kChunk - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto frames = DbFrames::create(c.size, kChunk);
    ASSERT_TRUE(frames) << frames.error();
    const std::uint32_t last = c.count - 1;
    EXPECT_EQ(frames->count(), c.count);
    EXPECT_EQ(frames->offset(last), last * kChunk);
    EXPECT_EQ(frames->length(last), c.last_length);
    EXPECT_TRUE(frames->is_last(last));
    // With a single frame, the first is also the last and there is none before it to check.
    if (last > 0) {
      EXPECT_EQ(frames->length(0), kChunk);
      EXPECT_FALSE(frames->is_last(last - 1));
    }
    // One past the last frame the length is 0; a plain subtraction of the offset from the size
    // could wrap around there.
    EXPECT_EQ(frames->length(c.count), 0u);
  }
}

TEST(DbStreamFrames, OffsetsBeyondThirtyTwoBits) {
  // 150,994,944,001 bytes: chunks of 17 MiB, 8471 frames.
  auto frames = DbFrames::create(150'994'944'001ull, 17 * kMiB);
  ASSERT_TRUE(frames) << frames.error();
  EXPECT_EQ(frames->count(), 8471u);
  // The factor 8470ull keeps the product in 64 bits. The last frame starts at 150,984,458,240 and
  // holds the remaining 10,485,761 bytes.
  EXPECT_EQ(frames->offset(8470), 8470ull * 17 * kMiB);
  EXPECT_EQ(frames->length(8470), 150'994'944'001ull - 8470ull * 17 * kMiB);
}

TEST(DbStreamFrames, RefusesChunksTheRecordCannotCarry) {
  EXPECT_FALSE(DbFrames::create(10, 0));
  // A compressed record of a 4095 MiB chunk could outgrow the 32-bit length field.
  EXPECT_FALSE(DbFrames::create(10, 4095 * kMiB));
  // The stream header stores the chunk size in four bytes, and 2^32 is the first value that does
  // not fit.
  EXPECT_FALSE(DbFrames::create(10, 1ull << 32));
  // zstd's bound adds a 256th: 4,194,304,000 + 16,384,000 bytes, plus a 16-byte tag, is still
  // below 2^32.
  EXPECT_TRUE(DbFrames::create(10, 4000 * kMiB));
}

TEST(DbStreamReservation, HeaderPlusBoundPerFrame) {
  struct Case {
    std::uint64_t size;
    std::uint64_t chunk;
    bool native;
    std::uint64_t reserved;
  };
  // The reservation is 13 bytes of header plus, for each frame, 4 of length, 16 of tag and the
  // frame's size, or zstd's bound for it. For 40 MiB in three frames that is 41,943,040 + 73 when
  // native; zstd's bounds add another 163,840.
  const Case cases[] = {
      {41'943'040, 16 * kMiB, false, 42'106'953},
      {41'943'040, 16 * kMiB, true, 41'943'113},
      {0, 16 * kMiB, false, 97},  // the bound of nothing is 64
      {0, 16 * kMiB, true, 33},
      {1, kChunk, false, 13 + 64 + 20},
      {2 * kChunk, kChunk, true, 13 + 2 * (kChunk + 20)},
      // 9000 whole frames, the most a backup is ever cut into.
      {150'994'944'000ull, 16 * kMiB, false, 13 + 9000ull * (16 * kMiB + 65'536 + 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << (c.native ? " native" : " zstd"));
    auto reserved = db_backup_reservation(c.size, c.chunk, c.native);
    ASSERT_TRUE(reserved) << reserved.error();
    EXPECT_EQ(*reserved, c.reserved);
  }
  EXPECT_FALSE(db_backup_reservation(10, 0, false));
  // A chunk of one byte would need more frames than a 32-bit index can count, so the size is
  // refused instead of wrapping to a small reservation.
  EXPECT_FALSE(db_backup_reservation(~0ull, 1, true));
}

struct RoundTrip {
  const char* name;
  Bytes content;
  bool native;
};

TEST(DbStreamParts, ConcatenatedPartsRestoreTheFile) {
  const RoundTrip cases[] = {
      {"mixed, zstd", mixed_backup(), false},
      {"mixed, native", mixed_backup(), true},
      {"empty, zstd", {}, false},
      {"empty, native", {}, true},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto bak = dir / "Sales_full.bak";
    testing::write_text(bak, std::string(c.content.begin(), c.content.end()));
    auto frames = DbFrames::create(c.content.size(), kChunk);
    ASSERT_TRUE(frames) << frames.error();
    // native_compression marks a backup that is already compressed, whose frames are sealed as
    // they are; otherwise they go through zstd first.
    const DbObjectParams object = params(*frames, c.native);

    const std::vector<Bytes> parts = build_parts(bak, object, all_frames(*frames));
    // Built again in another order, as a resumed run builds only what is missing.
    EXPECT_EQ(build_parts(bak, object, all_frames(*frames, true)), parts);

    write_object(dir / "object.dbenc", parts);
    // This restore also takes the object key, which the per-object key depends on. The two calls
    // below leave it out or pass another one, and both have to fail.
    auto restored =
        restore_db_backup_any_key(kMaster, kObjectKey, dir / "object.dbenc", dir / "restored");
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(to_bytes(testing::read_text(dir / "restored")), c.content);

    // Sealed under the per-object key alone, bound to its own object key.
    EXPECT_FALSE(restore_db_backup(kMaster, dir / "object.dbenc", dir / "bare"));
    EXPECT_FALSE(restore_db_backup_any_key(kMaster, "u123/Other/x.bak.dbenc", dir / "object.dbenc",
                                           dir / "other"));

    auto reserved = db_backup_reservation(c.content.size(), kChunk, c.native);
    ASSERT_TRUE(reserved);
    std::uint64_t total = 0;
    for (const Bytes& part : parts)
      total += part.size();
    // Uncompressed records fill the reservation exactly.
    if (c.native) {
      EXPECT_EQ(total, *reserved);
    } else {
      EXPECT_LE(total, *reserved);
      // An empty backup still stores a header, a length and a tag, so its object cannot be smaller
      // than its content.
      if (!c.content.empty()) {
        EXPECT_LT(total, c.content.size());
      }
    }
  }
}

// The upload seals every part of a run with one sealer, into buffers that held other parts
// before (longer and shorter ones, the header's first part among them).
TEST(DbStreamParts, AReusedSealerAndBufferGiveEachPartAsAFreshOne) {
  const Bytes content = mixed_backup();
  auto frames = DbFrames::create(content.size(), kChunk);
  ASSERT_TRUE(frames);
  // Fewer frames would not bring a first, a middle and a last part through the same buffers.
  ASSERT_GE(frames->count(), 3u);
  for (const bool native : {false, true}) {
    SCOPED_TRACE(native ? "native" : "zstd");
    const DbObjectParams object = params(*frames, native);
    auto sealer = DbPartSealer::create(object);
    ASSERT_TRUE(sealer);
    ByteBuffer buffers[2];
    std::vector<std::uint32_t> order = all_frames(*frames, true);
    const std::vector<std::uint32_t> forward = all_frames(*frames);
    order.insert(order.end(), forward.begin(), forward.end());
    // The order is 3, 2, 1, 0, 0, 1, 2, 3 and the buffers take turns, so one receives parts 3, 1,
    // 0, 2 and the other 2, 0, 1, 3. Bytes or a size left over from an earlier part would show in
    // the comparison.
    for (std::size_t k = 0; k < order.size(); ++k) {
      const std::uint32_t index = order[k];
      ByteBuffer& body = buffers[k % 2];
      const Bytes frame = frame_of(content, *frames, index);
      // The sealer works in place: it first hands out the space inside `body` where the frame
      // belongs, the caller fills it, and seal() turns it into the record. The space may be larger
      // than the frame, so seal() is told how many bytes are in use.
      const auto space = sealer->frame_space(index, body);
      ASSERT_GE(space.size(), frame.size());
      std::copy(frame.begin(), frame.end(), space.begin());
      ASSERT_TRUE(sealer->seal(index, frame.size(), body));
      const auto fresh = db_part_body(object, index, frame);
      ASSERT_TRUE(fresh);
      EXPECT_EQ(Bytes(body.span().begin(), body.span().end()), *fresh) << "frame " << index;
    }
  }
}

// Empty pages compress to almost nothing, but the storage completes an object only when every
// part but the last has 100 KiB.
TEST(DbStreamParts, PartsButTheLastReachTheStoragesMinimumAndStillRestore) {
  // The chunk has to be larger than 100 KiB for this test. The content makes two full frames of
  // zeros and a last one of 5 bytes.
  constexpr std::uint64_t kBigChunk = 256 * 1024;
  const Bytes content(2 * kBigChunk + 5, 0);
  testing::TempDir dir;
  const auto bak = dir / "Empty_full.bak";
  testing::write_text(bak, std::string(content.begin(), content.end()));
  auto frames = DbFrames::create(content.size(), kBigChunk);
  ASSERT_TRUE(frames);
  const std::vector<Bytes> parts = build_parts(bak, params(*frames, false), all_frames(*frames));
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_GE(parts[0].size(), 100u * 1024);
  EXPECT_GE(parts[1].size(), 100u * 1024);
  // The last part is exempt from the minimum and stays small.
  EXPECT_LT(parts[2].size(), 1024u);
  auto reserved = db_backup_reservation(content.size(), kBigChunk, false);
  ASSERT_TRUE(reserved);
  // Whatever brings the small parts up to the minimum has to fit into the space reserved
  // beforehand.
  EXPECT_LE(parts[0].size() + parts[1].size() + parts[2].size(), *reserved);

  write_object(dir / "object.dbenc", parts);
  auto restored =
      restore_db_backup_any_key(kMaster, kObjectKey, dir / "object.dbenc", dir / "restored");
  ASSERT_TRUE(restored) << restored.error();
  // The added bytes must leave no trace in the restored file.
  EXPECT_EQ(to_bytes(testing::read_text(dir / "restored")), content);
}

TEST(DbStreamParts, OnlyTheFirstPartCarriesTheHeader) {
  const Bytes content = noise(kChunk + 10);
  auto frames = DbFrames::create(content.size(), kChunk);
  ASSERT_TRUE(frames);
  const DbObjectParams object = params(*frames, true);
  auto first = db_part_body(object, 0, frame_of(content, *frames, 0));
  auto second = db_part_body(object, 1, frame_of(content, *frames, 1));
  ASSERT_TRUE(first && second);

  // The chunk size 4096 is 0x1000, stored with the low byte first as 00 10 00 00. The last four
  // bytes are kPrefix.
  const Bytes header = {'V', 'L', 'T', '1', 1, 0x00, 0x10, 0x00, 0x00, 0x0a, 0x1b, 0x2c, 0x3d};
  ASSERT_EQ(first->size(), kStreamHeaderSize + 4 + kChunk + 16);
  EXPECT_EQ(Bytes(first->begin(), first->begin() + kStreamHeaderSize), header);
  // The length counts the tag too: 4096 + 16 = 4112, or 0x1010. The second part holds 10 + 16 = 26
  // and begins with its length at once.
  EXPECT_EQ(Bytes(first->begin() + 13, first->begin() + 17), (Bytes{0x10, 0x10, 0, 0}));
  ASSERT_EQ(second->size(), 4 + 10 + 16u);
  EXPECT_EQ(Bytes(second->begin(), second->begin() + 4), (Bytes{26, 0, 0, 0}));

  // An empty file's only part: the header, a length of 16 and the tag of nothing.
  auto empty = DbFrames::create(0, kChunk);
  ASSERT_TRUE(empty);
  auto lone = db_part_body(params(*empty, true), 0, {});
  ASSERT_TRUE(lone);
  ASSERT_EQ(lone->size(), 33u);
  EXPECT_EQ(Bytes(lone->begin() + 13, lone->begin() + 17), (Bytes{16, 0, 0, 0}));
}

TEST(DbStreamParts, Refusals) {
  const Bytes content = noise(kChunk + 10);
  auto frames = DbFrames::create(content.size(), kChunk);
  ASSERT_TRUE(frames);
  // Declared before the cases because `key` is only a view of it and has to stay valid while they
  // run.
  const Bytes short_key(31, 0x6c);
  struct Case {
    const char* name;
    std::span<const std::uint8_t> key;
    std::uint32_t index;
    std::size_t size;
    DbPartError::Kind kind;
    std::string text;
  };
  // The content makes two frames of 4096 and 10 bytes, so index 2 is the first one out of range
  // and 11 bytes are one too many for frame 1. The short key comes with a valid index and size, so
  // nothing else can refuse that case.
  const Case cases[] = {
      {"past the last frame", kMaster, 2, 0, DbPartError::Kind::frame_index,
       "frame 2 of a backup of 2 frames"},
      {"a byte short", kMaster, 0, kChunk - 1, DbPartError::Kind::frame_size,
       std::string(kDbFrameSizeChanged)},
      {"a byte long", kMaster, 1, 11, DbPartError::Kind::frame_size,
       std::string(kDbFrameSizeChanged)},
      {"master key of 31 bytes", short_key, 1, 10, DbPartError::Kind::encryption,
       "加密失败: invalid encryption key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DbObjectParams object = params(*frames, false);
    object.master_key = c.key;
    // The filler bytes differ from the real content: only the number of bytes is checked against
    // the frame.
    auto body = db_part_body(object, c.index, Bytes(c.size, 0x55));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind, c.kind);
    EXPECT_EQ(body.error().text(), c.text);
  }
}

}  // namespace
}  // namespace veltrin
