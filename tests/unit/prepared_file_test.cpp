/*
 * Checks the work done ahead of a file's upload turn: preparable_inputs picks what a preparation
 * needs from the backup record, prepare_file reads and seals the file, and still_holds says later
 * whether the result may be used. The tests follow that order, then change the record's values or
 * the source between the steps. A fault or a change must lead to no prepared part, so that the
 * upload does the work itself.
 */
#include "backup/prepared_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "backup/backup_state.h"
#include "crypto/digest.h"
#include "oss/upload.h"
#include "test_support.h"
#include "util/encoding.h"
#include "util/secret_bytes.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// A file of exactly this size is still one part; one byte more, 65537, makes two.
constexpr std::uint64_t kChunk = 1 << 16;

// Two seeds that differ by one give different bytes at every position, so content of equal size is
// never equal by chance.
std::string content(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 131 + seed) % 251);
  return bytes;
}

// The values run from 1 to 218 in steps of 7, so each fits a byte and no two are alike.
SecretBytes master_key() {
  SecretBytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i)
    key.span()[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return key;
}

// Leaves the status and the source hash at their defaults, which the first case below relies on as
// a file still waiting to be sent.
FileUploadState file_record(const fs::path& path, std::uint64_t size) {
  FileUploadState file;
  file.absolute_path = path;
  file.relative_path = path.filename().string();
  file.oss_key = "users/1/b/" + path.filename().string() + ".enc";
  file.original_size = size;
  file.stream_chunk_size = kChunk;
  file.nonce_prefix = {1, 2, 3, 4};
  file.stream_key_version = 1;
  return file;
}

// Only a file that is still to be sent whole, in one part, is prepared ahead of its turn.
TEST(PreparedFile, OnlyUnsentFilesOfOnePartArePreparable) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas in the table capture nothing.
    void (*change)(FileUploadState&);
    bool preparable;
  };
  // A failed file may be prepared again as long as no part of it was sent. A single entry in
  // parts_done rules it out, and so does a chunk size of 0.
  const Case cases[] = {
      {"pending", [](FileUploadState&) {}, true},
      {"failed before", [](FileUploadState& f) { f.status = FileUploadStatus::failed("x"); }, true},
      {"completed", [](FileUploadState& f) { f.status = FileUploadStatus::completed(); }, false},
      {"a part sent", [](FileUploadState& f) { f.parts_done[1] = "etag"; }, false},
      {"two parts", [](FileUploadState& f) { f.original_size = kChunk + 1; }, false},
      {"name not sent", [](FileUploadState& f) { f.unsupported_name = true; }, false},
      {"older record", [](FileUploadState& f) { f.stream_chunk_size = 0; }, false},
  };
  for (const Case& c : cases) {
    BackupState state;
    state.files.push_back(file_record("/data/a.bin", kChunk));
    c.change(state.files[0]);
    EXPECT_EQ(preparable_inputs(state, 0).has_value(), c.preparable) << c.name;
  }
  // An index past the end of the file list gives nothing.
  EXPECT_FALSE(preparable_inputs(BackupState{}, 0));
}

// The part is the stream the upload would send, and its checksums are the body's own.
TEST(PreparedFile, HoldsTheSealedPartAndItsChecksums) {
  TempDir dir;
  const std::string text = content(kChunk, 3);
  write_text(dir / "a.bin", text);
  BackupState state;
  state.files.push_back(file_record(dir / "a.bin", text.size()));
  auto inputs = preparable_inputs(state, 0);
  ASSERT_TRUE(inputs);
  const SecretBytes key = master_key();
  auto prepared = prepare_file(0, *inputs, key.span());
  ASSERT_TRUE(prepared);

  EXPECT_EQ(prepared->source_digest, sha256_hex(as_bytes(text)));
  EXPECT_EQ(prepared->object_checksum, sha256_hex(prepared->body.span()));
  EXPECT_EQ(prepared->body_md5_base64, md5_base64(prepared->body.span()));
  // The file key depends on the object key as well as the master key, so the body decodes only
  // with the oss_key it was prepared for.
  const SecretBytes file_key = derive_file_key(key.span(), inputs->oss_key);
  auto decoded = decode_file_stream(file_key.span(), prepared->body.span());
  ASSERT_TRUE(decoded) << decoded.error().text;
  // Compared inside EXPECT_TRUE, so that a failure doesn't print two strings of 65536 bytes.
  EXPECT_TRUE(std::string(decoded->begin(), decoded->end()) == text);
  EXPECT_TRUE(prepared->still_holds(*inputs));
}

// What changed after the preparation makes the upload do the work again at its turn.
TEST(PreparedFile, NoLongerHoldsOnceTheRecordOrTheSourceMoved) {
  TempDir dir;
  const std::string text = content(1000, 4);
  write_text(dir / "a.bin", text);
  BackupState state;
  state.files.push_back(file_record(dir / "a.bin", text.size()));
  const auto inputs = *preparable_inputs(state, 0);
  const SecretBytes key = master_key();
  auto prepared = prepare_file(0, inputs, key.span());
  ASSERT_TRUE(prepared);

  // The hash is the right one for the source, yet the preparation is dropped: the inputs must be
  // the same as before, not just agree with the file.
  PreparedInputs rehashed = inputs;
  rehashed.source_sha256 = sha256_hex(as_bytes(text));
  EXPECT_FALSE(prepared->still_holds(rehashed)) << "the record took a hash since";
  PreparedInputs other_nonce = inputs;
  other_nonce.nonce_prefix[0] ^= 1;
  EXPECT_FALSE(prepared->still_holds(other_nonce));

  const auto modified = fs::last_write_time(dir / "a.bin");
  write_text(dir / "a.bin", content(text.size(), 5));
  // The new content has the old size, so the time has to show the change. It is moved on by five
  // seconds because two writes close together can get the same time stamp.
  fs::last_write_time(dir / "a.bin", modified + std::chrono::seconds(5));
  EXPECT_FALSE(prepared->still_holds(inputs)) << "the source was written since";
}

// A preparation that meets a fault gives nothing: the upload meets it itself, with its own text.
TEST(PreparedFile, FaultsLeaveNothingPrepared) {
  TempDir dir;
  write_text(dir / "a.bin", "twelve bytes");
  BackupState state;
  state.files.push_back(file_record(dir / "a.bin", 12));
  const auto inputs = *preparable_inputs(state, 0);
  const SecretBytes key = master_key();

  // Each copy spoils one value: a path that doesn't exist, a recorded hash that doesn't match, and
  // a size of 13 for a file of 12 bytes.
  PreparedInputs missing = inputs;
  missing.absolute_path = dir / "gone.bin";
  EXPECT_FALSE(prepare_file(0, missing, key.span()));
  PreparedInputs other_hash = inputs;
  other_hash.source_sha256 = std::string(64, '0');
  EXPECT_FALSE(prepare_file(0, other_hash, key.span()));
  PreparedInputs other_size = inputs;
  other_size.original_size = 13;
  EXPECT_FALSE(prepare_file(0, other_size, key.span()));
}

}  // namespace
}  // namespace veltrin
