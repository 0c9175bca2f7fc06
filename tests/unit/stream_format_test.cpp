/*
 * Checks the encrypted stream format from size arithmetic to whole objects. Most read tests seal a
 * patterned source with the shared fixtures, change the object, key or source, then decode it and
 * compare either the plaintext or the error's kind, record index and text. The sink and source
 * doubles record resets and read sizes and can inject failures. The last tests exchange files with
 * a Python codec run as a child process, so a mistake made alike in sealing and reading here would
 * still be caught.
 */
#include "crypto/stream_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <tuple>

#include "stream_fixtures.h"
#include "test_support.h"
#include "util/encoding.h"

namespace veltrin {

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of its
// argument's type and not move into the unnamed one below. It makes failed comparisons print the
// error's debug text.
static void PrintTo(const StreamError& error, std::ostream* out) {
  *out << debug_text(error);
}

namespace {

using testing::append_u32_le;
using testing::assemble;
using testing::Bytes;
using testing::pattern;
using testing::split;

constexpr std::uint64_t kMiB = 1ull << 20;
// Small records keep the cases readable; the encryptor takes any chunk size.
constexpr std::uint64_t kChunk = 64;
// 4 + 64 + 16 = 84 bytes. Several tests use this as the stride between records to aim their
// damage: record 1 starts at 13 + 84 = 97.
constexpr std::uint64_t kFullRecord = kStreamLengthFieldSize + kChunk + kGcmTagSize;
// The parentheses matter: they give 32 bytes of 0x11, while braces would give a two-byte vector.
const Bytes kKey(32, 0x11);
const Bytes kOtherKey(32, 0x22);
constexpr StreamNoncePrefix kPrefix = testing::kFixturePrefix;
constexpr std::string_view kObjectKey = "devices/d1/docs/report.txt";

Bytes file_stream(const Bytes& source, std::span<const std::uint8_t> key = kKey) {
  return assemble(key, kChunk, split(source, kChunk));
}

// Each record becomes a zstd frame of its own, so the database reader can expand one without its
// neighbours.
std::vector<Bytes> compressed(const std::vector<Bytes>& records) {
  std::vector<Bytes> out;
  for (const auto& record : records)
    out.push_back(zstd_compress_record(record).value());
  return out;
}

// The chunk size sits little-endian in bytes 5 to 8, after four magic bytes and the version. The
// records stay as sealed, so a test can make the header disagree with them.
void set_chunk_field(Bytes& object, std::uint32_t chunk) {
  for (int i = 0; i < 4; ++i)
    object[5 + i] = static_cast<std::uint8_t>(chunk >> (8 * i));
}

// Counts resets and remembers the largest write, so tests see what a temporary file would get.
class RecordingSink final : public RecordSink {
 public:
  std::expected<void, std::string> write(std::span<const std::uint8_t> plaintext) override {
    bytes.insert(bytes.end(), plaintext.begin(), plaintext.end());
    return {};
  }
  std::expected<void, std::string> reset() override {
    // The count and the clearing come before the injected failure, so a failed reset is counted
    // too. After any reset, bytes holds only what the later attempt wrote.
    ++resets;
    bytes.clear();
    if (fail_reset) return std::unexpected(std::string("temp file gone"));
    return {};
  }
  Bytes bytes;
  int resets = 0;
  bool fail_reset = false;
};

// A source that notes its largest read and can fail from some offset on.
class WatchedSource final : public ByteSource {
 public:
  explicit WatchedSource(const Bytes& bytes) : inner_(bytes) {}
  std::uint64_t size() const override { return inner_.size(); }
  std::expected<void, std::string> read(std::uint64_t offset,
                                        std::span<std::uint8_t> out) override {
    // Noted before the failure check, so a read that is refused still counts towards the largest.
    largest_read = std::max<std::uint64_t>(largest_read, out.size());
    // A read that ends exactly at fail_from succeeds; one that reaches a byte further fails whole,
    // without touching the inner source. The default limit is the largest 64-bit value, so nothing
    // fails unless a test lowers it.
    if (offset + out.size() > fail_from) return std::unexpected(std::string("connection reset"));
    return inner_.read(offset, out);
  }
  std::uint64_t largest_read = 0;
  std::uint64_t fail_from = std::numeric_limits<std::uint64_t>::max();

 private:
  MemoryByteSource inner_;
};

// An empty kind or record is itself an expectation: the error must then carry none. An empty
// text_part is found in any string, so passing "" leaves the text unchecked.
void expect_refusal(const StreamReadError& error, std::optional<StreamError> kind,
                    std::optional<std::uint64_t> record, std::string_view text_part) {
  EXPECT_EQ(error.kind, kind) << error.text;
  EXPECT_EQ(error.record, record) << error.text;
  EXPECT_NE(error.text.find(text_part), std::string::npos) << error.text;
}

// --- Arithmetic ------------------------------------------------------------------------------

TEST(StreamFormatRules, ChunkSizeRule) {
  struct Case {
    std::uint64_t source;
    std::uint64_t chunk;
  };
  // The chunk is 16 MiB until that would take more than 9000 records, then grows in whole MiB. One
  // byte past 9000 * 16 MiB moves it to 17 MiB. For 1 TiB, 1048576 / 9000 is about 116.5, rounded
  // up to 117.
  const Case cases[] = {
      {0, 16 * kMiB},
      {9000 * 16 * kMiB, 16 * kMiB},
      {9000 * 16 * kMiB + 1, 17 * kMiB},
      {1ull << 40, 117 * kMiB},
      {9000 * 4095 * kMiB, 4095 * kMiB},
  };
  for (const auto& c : cases) {
    auto chunk = chunk_size_for(c.source);
    ASSERT_TRUE(chunk.has_value()) << c.source;
    EXPECT_EQ(*chunk, c.chunk) << c.source;
  }
}

TEST(StreamFormatRules, ChunkSizeRefusedAboveHeaderField) {
  // One byte more than 9000 * 4095 MiB would need 4096 MiB chunks. That is 2^32, one more than the
  // header's four-byte field can hold.
  for (std::uint64_t source : {9000 * 4095 * kMiB + 1, std::numeric_limits<std::uint64_t>::max()}) {
    EXPECT_FALSE(chunk_size_for(source).has_value()) << source;
  }
}

TEST(StreamFormatRules, RecordCountAndEncryptedSize) {
  struct Case {
    std::uint64_t source;
    std::uint64_t chunk;
    std::uint32_t records;
    std::uint64_t encrypted;
  };
  // Encrypted size is 13 header bytes plus 20 for each record (4 length, 16 tag) plus the source.
  // For 65 bytes in two records that is 13 + 40 + 65 = 118. An empty source still costs one
  // record, 13 + 20 = 33.
  const Case cases[] = {
      {0, 64, 1, 33},    {1, 64, 1, 34},
      {64, 64, 1, 97},   {65, 64, 2, 118},
      {128, 64, 2, 181}, {9000 * 16 * kMiB, 16 * kMiB, 9000, 9000 * 16 * kMiB + 13 + 20 * 9000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stream_record_count(c.source, c.chunk).value(), c.records) << c.source;
    EXPECT_EQ(encrypted_stream_size(c.source, c.chunk).value(), c.encrypted) << c.source;
  }
}

TEST(StreamFormatRules, RecordCountRefusesZeroChunkAndOverflow) {
  EXPECT_FALSE(stream_record_count(100, 0).has_value());
  EXPECT_FALSE(encrypted_stream_size(100, 0).has_value());
  // Chunks of one byte would need 2^40 records, more than the 32-bit count can hold.
  EXPECT_FALSE(stream_record_count(1ull << 40, 1).has_value());
  // Here the count is fine, 2^24 records, but adding 20 bytes for each to a source of 2^64 - 1
  // passes the 64-bit range.
  EXPECT_FALSE(
      encrypted_stream_size(std::numeric_limits<std::uint64_t>::max(), 1ull << 40).has_value());
}

TEST(StreamFormatRules, ErrorTexts) {
  struct Case {
    StreamError error;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {StreamError::invalid_key(), "invalid encryption key", "InvalidKey"},
      {StreamError::encryption_failed(), "encryption failed", "EncryptionFailed"},
      {StreamError::decryption_failed(), "decryption failed (wrong key or corrupted data)",
       "DecryptionFailed"},
      {StreamError::invalid_header(), "invalid stream header", "InvalidHeader"},
      {StreamError::unsupported_version(2), "unsupported stream version: 2",
       "UnsupportedVersion(2)"},
      {StreamError::unsupported_version(255), "unsupported stream version: 255",
       "UnsupportedVersion(255)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(c.error), c.display);
    EXPECT_EQ(debug_text(c.error), c.debug);
  }
}

// Repeating the call must give the same key, because a reader derives it again from the master key
// and object key. Changing either input, even by a suffix on the name, must change the result.
TEST(StreamFormatRules, FileKeyDependsOnMasterAndObjectKey) {
  const SecretBytes key = derive_file_key(kKey, kObjectKey);
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key, derive_file_key(kKey, kObjectKey));
  EXPECT_FALSE(key == derive_file_key(kKey, "devices/d1/docs/report.txt.1"));
  EXPECT_FALSE(key == derive_file_key(kOtherKey, kObjectKey));
}

// --- Encryptor -------------------------------------------------------------------------------

TEST(StreamFormatEncryptor, RefusesKeysOtherThan32Bytes) {
  // 31 and 33 sit on either side of the only accepted length. 16 would be a valid AES-128 key, so
  // the length rule has to be the stream's own.
  for (std::size_t size : {0, 16, 31, 33}) {
    auto encryptor = StreamEncryptor::create(Bytes(size, 1), kPrefix, kChunk);
    ASSERT_FALSE(encryptor.has_value()) << size;
    EXPECT_EQ(encryptor.error(), StreamError::invalid_key());
  }
}

TEST(StreamFormatEncryptor, HeaderCarriesLow32BitsOfChunk) {
  // The chunk is one 2^32 too large for the field. Creation still succeeds and the header keeps
  // 0x01020304, stored low byte first as 04 03 02 01.
  auto encryptor = StreamEncryptor::create(kKey, kPrefix, (1ull << 32) + 0x01020304);
  ASSERT_TRUE(encryptor.has_value());
  const StreamHeader expected = {'V',  'L',  'T',  '1',  1,    0x04, 0x03,
                                 0x02, 0x01, 0xa1, 0xb2, 0xc3, 0xd4};
  EXPECT_EQ(encryptor->header(), expected);
}

TEST(StreamFormatEncryptor, RecordsAreDeterministicAndBoundToIndexAndLastFlag) {
  auto encryptor = StreamEncryptor::create(kKey, kPrefix, kChunk);
  ASSERT_TRUE(encryptor.has_value());
  const Bytes plain = pattern(40);
  // Nothing random enters a record: key, prefix, index, flag and plaintext fix every byte. Sealing
  // other data under the same key, prefix, index and flag would therefore reuse a GCM nonce, so
  // real streams need fresh prefixes or keys. Changing only the index or only the flag must alter
  // the output, which is what lets a reader notice moved or cut records.
  const Bytes record = encryptor->encrypt_record(5, plain, false).value();
  EXPECT_EQ(record.size(), plain.size() + kGcmTagSize);
  EXPECT_EQ(encryptor->encrypt_record(5, plain, false).value(), record);
  EXPECT_NE(encryptor->encrypt_record(6, plain, false).value(), record);
  EXPECT_NE(encryptor->encrypt_record(5, plain, true).value(), record);
}

TEST(StreamFormatEncryptor, APartSealedInPlaceIsThePartBodyOfItsRecord) {
  auto encryptor = StreamEncryptor::create(kKey, kPrefix, kChunk);
  ASSERT_TRUE(encryptor.has_value());
  ByteBuffer body;  // reused from a larger part to a smaller one, as a backup reuses it
  // The sizes run 300, 0, 40, 1, so later parts shrink inside the same buffer and stale bytes or
  // an old length would show in the comparison. 300 is also above the 64-byte chunk, which the
  // encryptor accepts.
  for (const auto& [index, size, last] : {std::tuple{0u, 300u, false}, std::tuple{0u, 0u, true},
                                          std::tuple{7u, 40u, true}, std::tuple{3u, 1u, false}}) {
    const Bytes plain = pattern(size);
    // The order is fixed: part_plaintext sizes the buffer and returns the place for the plaintext,
    // the caller fills it, and only then does seal_part encrypt it where it lies.
    std::ranges::copy(plain, encryptor->part_plaintext(index, size, body).begin());
    ASSERT_TRUE(encryptor->seal_part(index, last, body));
    // Only the part with record 0 starts with the stream header, so parts joined in index order
    // form one object with a single header.
    const auto header = index == 0 ? std::optional(encryptor->header()) : std::nullopt;
    const Bytes expected =
        stream_part_body(header, encryptor->encrypt_record(index, plain, last).value());
    EXPECT_EQ(Bytes(body.span().begin(), body.span().end()), expected) << index << " " << size;
  }
}

// --- File-backup reader ----------------------------------------------------------------------

TEST(StreamFormatFileRead, RoundTripsAtRecordBoundaries) {
  struct Case {
    std::size_t source;
    std::uint32_t records;
  };
  // 63, 64 and 65 surround the first record boundary. 128 ends exactly on one and must not gain an
  // empty third record. 182 gives two full records and one of 54 bytes.
  const Case cases[] = {{0, 1}, {1, 1}, {63, 1}, {64, 1}, {65, 2}, {128, 2}, {182, 3}};
  for (const auto& c : cases) {
    const Bytes source = pattern(c.source);
    const Bytes object = file_stream(source);
    EXPECT_EQ(stream_record_count(c.source, kChunk).value(), c.records);
    EXPECT_EQ(object.size(), encrypted_stream_size(c.source, kChunk).value()) << c.source;
    auto plain = decode_file_stream(kKey, object);
    ASSERT_TRUE(plain.has_value()) << c.source << ": " << plain.error().text;
    EXPECT_EQ(*plain, source);
  }
}

TEST(StreamFormatFileRead, EmptySourceIsOneTagOnlyRecord) {
  const Bytes object = file_stream({});
  ASSERT_EQ(object.size(), 33u);
  // Bytes 13 to 16 are the first length field. It holds 16 because the record is nothing but its
  // tag, the smallest length the reader takes.
  EXPECT_EQ(Bytes(object.begin() + 13, object.begin() + 17), (Bytes{16, 0, 0, 0}));
  auto plain = decode_file_stream(kKey, object);
  ASSERT_TRUE(plain.has_value()) << plain.error().text;
  EXPECT_TRUE(plain->empty());
}

TEST(StreamFormatFileRead, ReadsOneRecordAtATime) {
  const Bytes source = pattern(10 * kChunk + 3);
  const Bytes object = file_stream(source);
  WatchedSource watched(object);
  MemorySink sink;
  ASSERT_TRUE(decode_file_stream(kKey, watched, sink).has_value());
  EXPECT_EQ(sink.bytes(), source);
  // At most 80 bytes, one sealed record, may be asked for at once, though the object has 876: 13 +
  // 11 * 20 + 643. This guards against a reader that loads the whole object.
  EXPECT_LE(watched.largest_read, kChunk + kGcmTagSize);
}

// Large records are deciphered a piece at a time as they are read; every piece still counts
// only once the record's tag checks.
TEST(StreamFormatFileRead, RecordsLongerThanAReadPieceStayAuthenticated) {
  // Large enough that the reader fetches a record in several pieces; the 64-byte chunk of the
  // other tests would fit in one.
  constexpr std::uint64_t chunk = 300 * 1024;
  const Bytes source = pattern(2 * chunk + 5);
  const Bytes valid = assemble(kKey, chunk, split(source, chunk));
  // The offset where record 1 begins: 13 + 4 + 307200 + 16 = 307233. The byte before it is the
  // last of record 0's tag, and its own ciphertext starts 4 bytes later, after the length field.
  const std::uint64_t record1 = kStreamHeaderSize + kStreamLengthFieldSize + chunk + kGcmTagSize;
  struct Case {
    std::string name;
    std::uint64_t flipped;  // byte flipped; 0 for none
    std::optional<std::uint64_t> record;
  };
  const Case cases[] = {
      {"intact", 0, std::nullopt},
      {"ciphertext in a later piece of record 0", kStreamHeaderSize + 4 + 200 * 1024, 0},
      {"tag of record 0", record1 - 1, 0},
      {"first byte of record 1", record1 + kStreamLengthFieldSize, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes object = valid;
    if (c.flipped != 0) object[c.flipped] ^= 1;
    WatchedSource watched(object);
    MemorySink sink;
    auto result = decode_file_stream(kKey, watched, sink);
    if (!c.record) {
      ASSERT_TRUE(result.has_value()) << result.error().text;
      EXPECT_EQ(sink.bytes(), source);
      // No single read covers a full chunk, which shows that the record really came in pieces.
      EXPECT_LT(watched.largest_read, chunk);
      continue;
    }
    ASSERT_FALSE(result.has_value());
    expect_refusal(result.error(), StreamError::decryption_failed(), c.record, "");
  }
  WatchedSource cut(valid);
  // The source fails 150 KiB into record 0, after some of its ciphertext could be read. The error
  // must come out as a read fault with no stream error kind, not as a failed decryption.
  cut.fail_from = kStreamHeaderSize + 4 + 150 * 1024;
  MemorySink sink;
  auto result = decode_file_stream(kKey, cut, sink);
  ASSERT_FALSE(result.has_value());
  expect_refusal(result.error(), std::nullopt, 0, "connection reset");
  EXPECT_EQ(result.error().fault, StreamFault::record_read);
}

TEST(StreamFormatFileRead, SourceFailureIsReported) {
  const Bytes object = file_stream(pattern(3 * kChunk));
  WatchedSource watched(object);
  // The limit is 13 + 84 + 10 = 107. Record 0 and the length field of record 1 (97 to 100) still
  // read, then the 80 bytes from 101 on pass the limit, so the error names record 1.
  watched.fail_from = kStreamHeaderSize + kFullRecord + 10;
  MemorySink sink;
  auto result = decode_file_stream(kKey, watched, sink);
  ASSERT_FALSE(result.has_value());
  expect_refusal(result.error(), std::nullopt, 1, "connection reset");
}

TEST(StreamFormatFileRead, RefusesShortObjects) {
  const Bytes valid = file_stream(pattern(10));
  struct Case {
    std::size_t size;
    std::string_view text;
  };
  // 12 is one byte short of the header and 13 is the header alone. 14 to 16 leave one to three
  // bytes of a four-byte length field. These are faults of layout, so the error carries text but
  // no kind.
  const Case cases[] = {{0, "too small"},
                        {12, "too small"},
                        {13, "no record"},
                        {14, "shorter than a length field"},
                        {15, "shorter than a length field"},
                        {16, "shorter than a length field"}};
  for (const auto& c : cases) {
    const Bytes object(valid.begin(), valid.begin() + c.size);
    auto result = decode_file_stream(kKey, object);
    ASSERT_FALSE(result.has_value()) << c.size;
    EXPECT_FALSE(result.error().kind.has_value()) << c.size;
    EXPECT_NE(result.error().text.find(c.text), std::string::npos) << result.error().text;
  }
}

TEST(StreamFormatFileRead, RefusesDamagedObjects) {
  struct Case {
    std::string name;
    std::function<void(Bytes&)> damage;
    std::optional<StreamError> kind;
    std::optional<std::uint64_t> record;
    std::string_view text;
  };
  // The added record is properly sealed, with the right key, the next index and the last flag. It
  // is refused all the same, because record 2 was sealed as the last and no longer ends the
  // object, so the failure falls on 2, not 3.
  auto extra_record = [](Bytes& object) {
    auto encryptor = StreamEncryptor::create(kKey, kPrefix, kChunk).value();
    const Bytes sealed = encryptor.encrypt_record(3, pattern(5), true).value();
    append_u32_le(object, sealed.size());
    object.insert(object.end(), sealed.begin(), sealed.end());
  };
  const auto decryption = StreamError::decryption_failed();
  const std::uint64_t record2 = kStreamHeaderSize + 2 * kFullRecord;
  // The reader takes the last flag from position, so a cut after record 1 makes that record fail,
  // having been sealed as not last. An appended byte does the same to record 2. Lengths are
  // checked before decryption and give no kind: a chunk field of 63 allows 79 bytes where record 0
  // has 80, raising the last length claims 71 where 70 remain, and 15 is less than a tag.
  const Case cases[] = {
      {"bad magic", [](Bytes& o) { o[3] = '2'; }, StreamError::invalid_header(), {}, "header"},
      {"version 2",
       [](Bytes& o) { o[4] = 2; },
       StreamError::unsupported_version(2),
       {},
       "unsupported stream version: 2"},
      {"version 0", [](Bytes& o) { o[4] = 0; }, StreamError::unsupported_version(0), {}, ""},
      {"cut at record boundary", [&](Bytes& o) { o.resize(record2); }, decryption, 1, ""},
      {"appended record", extra_record, decryption, 2, ""},
      {"appended byte", [](Bytes& o) { o.push_back(0); }, decryption, 2, ""},
      {"swapped records",
       [](Bytes& o) {
         // Both records are full, so the 84-byte ranges swap with their length fields and the
         // layout stays valid. Only the index bound into each record gives the swap away, already
         // at record 0.
         std::swap_ranges(o.begin() + 13, o.begin() + 13 + kFullRecord,
                          o.begin() + 13 + kFullRecord);
       },
       decryption, 0, ""},
      {"nonce prefix", [](Bytes& o) { o[11] ^= 1; }, decryption, 0, ""},
      {"ciphertext byte", [](Bytes& o) { o[13 + kFullRecord + 20] ^= 1; }, decryption, 1, ""},
      {"chunk below record",
       [](Bytes& o) { set_chunk_field(o, kChunk - 1); },
       {},
       0,
       "out of range"},
      {"length past end", [&](Bytes& o) { ++o[record2]; }, {}, 2, "out of range"},
      {"length below tag", [](Bytes& o) { o[13] = 15; }, {}, 0, "out of range"},
  };
  const Bytes valid = file_stream(pattern(3 * kChunk - 10));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes object = valid;
    c.damage(object);
    auto result = decode_file_stream(kKey, object);
    ASSERT_FALSE(result.has_value());
    expect_refusal(result.error(), c.kind, c.record, c.text);
  }
}

TEST(StreamFormatFileRead, RefusesWrongAndMalformedKeys) {
  const Bytes object = file_stream(pattern(100));
  auto wrong = decode_file_stream(kOtherKey, object);
  ASSERT_FALSE(wrong.has_value());
  // A wrong key of the right length is noticed only when record 0 fails its tag. The 31-byte key
  // below is refused before any record, so that error has no index.
  expect_refusal(wrong.error(), StreamError::decryption_failed(), 0, "");
  auto malformed = decode_file_stream(Bytes(31, 0x11), object);
  ASSERT_FALSE(malformed.has_value());
  expect_refusal(malformed.error(), StreamError::invalid_key(), std::nullopt,
                 "invalid encryption key");
}

TEST(StreamFormatFileRead, RaisedChunkFieldStillReads) {
  const Bytes source = pattern(3 * kChunk - 10);
  Bytes object = file_stream(source);
  // The reader uses the field as an upper limit on record length, not as a stride. Records of 80
  // bytes or less stay below 1000 + 16, and their own length fields place them.
  set_chunk_field(object, 1000);
  auto plain = decode_file_stream(kKey, object);
  ASSERT_TRUE(plain.has_value()) << plain.error().text;
  EXPECT_EQ(*plain, source);
}

// The file and database readers differ only in how long a record may be.
TEST(StreamFormatFileRead, RecordLengthLimitsPerVariant) {
  struct Case {
    std::uint64_t length;
    bool file_accepts;
    bool database_accepts;
  };
  // A file record may hold one chunk plus its tag, 80 bytes here. A database record may reach
  // twice the chunk plus 1 MiB plus the tag, 128 + 1048576 + 16 = 1048720, leaving room for
  // compressed data that grew. The other rows lie one byte past each limit.
  const Case cases[] = {
      {kChunk + 16, true, true},
      {kChunk + 17, false, true},
      {2 * kChunk + 1048592, false, true},
      {2 * kChunk + 1048593, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const Bytes plain = pattern(c.length - kGcmTagSize);
    const Bytes object = assemble(kKey, kChunk, {plain});
    auto file = decode_file_stream(kKey, object);
    EXPECT_EQ(file.has_value(), c.file_accepts);
    if (!file) expect_refusal(file.error(), std::nullopt, 0, "out of range");
    auto database = decode_database_stream(kKey, object);
    EXPECT_EQ(database.has_value(), c.database_accepts);
    if (database) {
      EXPECT_EQ(*database, plain);
    }
  }
}

// --- Key selection ---------------------------------------------------------------------------

TEST(StreamFormatFallback, ReadsPerFileAndMasterKeyStreams) {
  const Bytes source = pattern(3 * kChunk - 10);
  const SecretBytes file_key = derive_file_key(kKey, kObjectKey);
  struct Case {
    std::string name;
    Bytes object;
    int resets;
  };
  // The derived key is tried first, so its stream needs no reset. A master-key stream fails that
  // attempt, and the sink must be reset exactly once before the second so nothing from the first
  // remains.
  const Case cases[] = {
      {"per-file key", file_stream(source, file_key.span()), 0},
      {"master key", file_stream(source, kKey), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryByteSource object(c.object);
    RecordingSink sink;
    auto result = decode_file_stream_with_fallback(kKey, kObjectKey, object, sink);
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(sink.bytes, source);
    EXPECT_EQ(sink.resets, c.resets);
  }
}

TEST(StreamFormatFallback, ReportsBothFailures) {
  const Bytes object = file_stream(pattern(100), kOtherKey);
  auto result = decode_file_stream_with_fallback(kKey, kObjectKey, object);
  ASSERT_FALSE(result.has_value());
  // Here first is the attempt with the per-file key and second the one with the master key. The
  // joined text names both, since neither alone tells which key was meant.
  EXPECT_EQ(result.error().first.kind, StreamError::decryption_failed());
  EXPECT_EQ(result.error().second.kind, StreamError::decryption_failed());
  EXPECT_EQ(result.error().text,
            "per-file key: record 0: decryption failed (wrong key or corrupted data); "
            "master key: record 0: decryption failed (wrong key or corrupted data)");
}

TEST(StreamFormatFallback, FailedResetEndsTheRead) {
  const Bytes object = file_stream(pattern(100), kKey);
  MemoryByteSource source(object);
  RecordingSink sink;
  sink.fail_reset = true;
  // The object is sealed with the master key, so a second attempt would have succeeded. A refusal
  // therefore proves that reading stops at the failed reset, whose text is reported as the second
  // error.
  auto result = decode_file_stream_with_fallback(kKey, kObjectKey, source, sink);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().second.text.find("temp file gone"), std::string::npos);
}

// --- Database reader -------------------------------------------------------------------------

TEST(StreamFormatDatabase, ZstdMagicDecidesDecompression) {
  const Bytes source = pattern(3 * kChunk - 10);
  struct Case {
    std::string name;
    std::vector<Bytes> records;
    Bytes expected;
  };
  // A record is decompressed only if it begins with all four bytes 28 B5 2F FD. Three of them, or
  // all four after another byte, are returned as plain data. An empty source still compresses to a
  // frame, which has to expand back to nothing.
  const Case cases[] = {
      {"compressed", compressed(split(source, kChunk)), source},
      {"compressed empty", compressed({Bytes{}}), {}},
      {"raw", split(source, kChunk), source},
      {"three magic bytes", {{0x28, 0xB5, 0x2F}}, {0x28, 0xB5, 0x2F}},
      {"magic not at start", {{0x00, 0x28, 0xB5, 0x2F, 0xFD}}, {0x00, 0x28, 0xB5, 0x2F, 0xFD}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = decode_database_stream(kKey, assemble(kKey, kChunk, c.records));
    ASSERT_TRUE(plain.has_value()) << plain.error().text;
    EXPECT_EQ(*plain, c.expected);
  }
}

TEST(StreamFormatDatabase, RefusesBadOrOverExpandingFrames) {
  struct Case {
    std::string name;
    Bytes payload;
    std::string_view text;
  };
  Bytes truncated = zstd_compress_record(pattern(50)).value();
  // Cutting the frame before it is sealed keeps the GCM tag valid and the magic in place, so the
  // failure has to come from zstd and not from decryption.
  truncated.resize(truncated.size() - 3);
  // The limit on expansion is the chunk size: 65 bytes are refused and the 64 tested after the
  // loop pass. 8 MiB of zeros compresses to a tiny record, so the stored length alone could not
  // reveal its size.
  const Case cases[] = {
      {"magic only", {0x28, 0xB5, 0x2F, 0xFD}, "zstd"},
      {"truncated frame", truncated, "zstd"},
      {"expands past chunk", zstd_compress_record(Bytes(kChunk + 1, 0)).value(), "expands"},
      {"huge expansion", zstd_compress_record(Bytes(8 * kMiB, 0)).value(), "expands"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = decode_database_stream(kKey, assemble(kKey, kChunk, {c.payload}));
    ASSERT_FALSE(result.has_value());
    expect_refusal(result.error().first, std::nullopt, 0, c.text);
  }
  auto exact = decode_database_stream(
      kKey, assemble(kKey, kChunk, {zstd_compress_record(Bytes(kChunk, 7)).value()}));
  ASSERT_TRUE(exact.has_value()) << exact.error().text;
  EXPECT_EQ(*exact, Bytes(kChunk, 7));
}

// Without length fields every record but the last fills its chunk.
TEST(StreamFormatDatabase, OlderLayoutReadAfterResettingTheSink) {
  const Bytes source = pattern(3 * kChunk - 10);
  struct Case {
    std::string name;
    std::vector<Bytes> records;
    Bytes expected;
  };
  // With no length fields the reader steps by chunk plus tag, 80 bytes, so only the last record
  // may be shorter. That is why the compressed case has a single record.
  const Case cases[] = {
      {"raw records", split(source, kChunk), source},
      {"one compressed record", compressed({pattern(50)}), pattern(50)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes object = assemble(kKey, kChunk, c.records, false);
    MemoryByteSource bytes(object);
    RecordingSink sink;
    auto result = decode_database_stream(kKey, bytes, sink);
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(sink.bytes, c.expected);
    // The length-prefixed layout is tried first and fails on these objects. The one reset clears
    // the sink before the older layout is read.
    EXPECT_EQ(sink.resets, 1);
  }
}

TEST(StreamFormatDatabase, RefusedOnlyWhenBothLayoutsFail) {
  const Bytes header_only = assemble(kKey, kChunk, {});
  auto empty = decode_database_stream(kKey, header_only);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text,
            "length-prefixed layout: stream has no record; older layout: stream has no record");

  Bytes cut = assemble(kKey, kChunk, split(pattern(3 * kChunk), kChunk), false);
  // Dropping the third 80-byte record leaves record 1 at the end though it was sealed as not last.
  // Even without length fields, a cut on an exact boundary is refused.
  cut.resize(cut.size() - (kChunk + kGcmTagSize));
  auto truncated = decode_database_stream(kKey, cut);
  ASSERT_FALSE(truncated.has_value());
  expect_refusal(truncated.error().second, StreamError::decryption_failed(), 1, "");
}

// --- Against a second implementation ---------------------------------------------------------

struct ProcessResult {
  int status;
  std::string output;
};

ProcessResult run_codec(const std::string& arguments) {
  // The arguments pass through a shell, so callers must quote paths and names themselves. Sending
  // stderr to the same pipe puts a Python traceback into the failure message.
  const std::string command = std::string("'") + VELTRIN_PYTHON + "' '" + VELTRIN_TEST_TOOLS +
                              "/stream_codec.py' " + arguments + " 2>&1";
  // The status stays -1 if the pipe cannot be opened, so callers that expect 0 fail there too.
  // Otherwise it is what pclose returns, 0 for a normal exit without error.
  ProcessResult result{-1, {}};
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
    result.output += buffer;
  result.status = ::pclose(pipe);
  return result;
}

// The contents pass through std::string, which holds zero bytes like any others, so binary objects
// survive both this and write_bytes.
Bytes read_bytes(const std::filesystem::path& path) {
  const std::string text = testing::read_text(path);
  return Bytes(text.begin(), text.end());
}

void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
  testing::write_text(path, std::string(bytes.begin(), bytes.end()));
}

// Single quotes keep spaces in a temporary path from splitting the argument; the path itself must
// not contain one.
std::string quoted(const std::filesystem::path& path) {
  return "'" + path.string() + "'";
}

TEST(StreamFormatIndependent, PythonDecodesOurStreams) {
  // The two sizes cover the lone tag-only record and a stream of three records with a short last
  // one.
  for (std::size_t size : {std::size_t{0}, 3 * kChunk - 10}) {
    SCOPED_TRACE(size);
    testing::TempDir dir;
    const Bytes source = pattern(size);
    write_bytes(dir / "object", file_stream(source));
    const auto result = run_codec("decode " + hex_encode(kKey) + " " + quoted(dir / "object") +
                                  " " + quoted(dir / "plain"));
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(read_bytes(dir / "plain"), source);
  }
}

TEST(StreamFormatIndependent, WeDecodePythonStreamsByteForByte) {
  for (std::size_t size : {std::size_t{0}, 3 * kChunk - 10}) {
    SCOPED_TRACE(size);
    testing::TempDir dir;
    const Bytes source = pattern(size);
    write_bytes(dir / "plain", source);
    const auto result =
        run_codec("encode " + hex_encode(kKey) + " " + std::to_string(kChunk) + " " +
                  hex_encode(kPrefix) + " " + quoted(dir / "plain") + " " + quoted(dir / "object"));
    ASSERT_EQ(result.status, 0) << result.output;
    const Bytes object = read_bytes(dir / "object");
    // Whole objects can be compared because Python gets the same key, chunk and prefix and sealing
    // adds nothing random. This also pins the header and length fields, which a plain round trip
    // would not.
    EXPECT_EQ(object, file_stream(source));
    auto plain = decode_file_stream(kKey, object);
    ASSERT_TRUE(plain.has_value()) << plain.error().text;
    EXPECT_EQ(*plain, source);
  }
}

TEST(StreamFormatIndependent, FileKeyMatchesPythonHmac) {
  // The last name has a space and non-ASCII characters, so both sides must feed the same bytes to
  // the HMAC, without normalising or re-encoding them.
  for (std::string_view object_key : {std::string_view(kObjectKey), std::string_view(""),
                                      std::string_view("备份/照片 2024/一.jpg")}) {
    SCOPED_TRACE(object_key);
    const auto result =
        run_codec("file-key " + hex_encode(kKey) + " '" + std::string(object_key) + "'");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, hex_encode(derive_file_key(kKey, object_key).span()) + "\n");
  }
}

}  // namespace
}  // namespace veltrin
