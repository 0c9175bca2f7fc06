/*
 * Checks that a backup's progress survives on disk as a whole record plus a journal of later
 * changes. The tests alter a state in memory, record the change through the checkpoint, then load
 * from the folder and compare with that state. They also damage, swap or remove the files in
 * between, to show which journal lines count and when the journal is dropped. A journal belongs to
 * the record it was started on, so a whole save must come before the first change.
 */
#include "backup/backup_checkpoint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "backup/backup_state_file.h"
#include "test_support.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Names the files as well as the task: the record is this id with ".json" in the test's folder.
const std::string kId = "3f0b7a52-9c1e-4d0a-8b6f-2e4c9d1a7b30";

// Files that nothing has been uploaded of yet, with non-ASCII names so that those pass through the
// record and the journal too.
BackupState state_of(std::size_t files) {
  BackupState s;
  s.task_id = kId;
  s.backup_name = "每日备份";
  s.key_check = "00112233445566778899aabbccddeeff";
  for (std::size_t i = 0; i < files; ++i) {
    FileUploadState f;
    f.relative_path = "相册/" + std::to_string(i) + ".jpg";
    f.absolute_path = "/home/用户/相册/" + std::to_string(i) + ".jpg";
    f.original_size = 4096;
    f.oss_key = "users/42/每日备份/相册/" + std::to_string(i) + ".jpg.enc";
    f.stream_chunk_size = 4u << 20;
    s.files.push_back(std::move(f));
  }
  return s;
}

// One file's way through an upload, each step recorded as the upload records it.
void upload_file(BackupCheckpoint& checkpoint, BackupState& s, std::size_t i) {
  // A reference into s, so setting a field changes the state before record is called. The state
  // and the change must agree, because the tests compare what is loaded with s.
  FileUploadState& f = s.files[i];
  f.status = FileUploadStatus::uploading();
  f.parts_total = 2;
  f.source_sha256 = std::string(64, 'c');
  ASSERT_TRUE(checkpoint.record(s, file_record_change(s, i)));
  f.upload_id = "upload-" + std::to_string(i);
  ASSERT_TRUE(checkpoint.record(s, file_record_change(s, i)));
  for (std::uint32_t n = 1; n <= 2; ++n) {
    f.parts_done[n] = "\"etag-" + std::to_string(i) + "-" + std::to_string(n) + "\"";
    // A finished part is recorded as that part alone and not as the whole file record, which would
    // grow with the number of parts.
    ASSERT_TRUE(checkpoint.record(s, PartChange{i, n, f.parts_done[n]}));
  }
  f.status = FileUploadStatus::completed();
  f.checksum = std::string(64, 'd');
  s.uploaded_bytes += f.original_size;
  ASSERT_TRUE(checkpoint.record(s, file_record_change(s, i)));
  // The uploaded total belongs to the backup and not to a file, so it needs a change of its own.
  ASSERT_TRUE(checkpoint.record(s, totals_change(s)));
}

// A missing file counts as 0, since the journal may be absent at the moment it is measured; the
// error_code form keeps that from throwing.
std::uintmax_t size_of(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : size;
}

TEST(BackupCheckpoint, WhatIsReadBackIsWhatWasRecordedAndTheWritesStayInProportion) {
  TempDir dir;
  // Each file takes 6 records: two at the start, two parts, its completion and the totals. That
  // makes 18000 changes.
  BackupState s = state_of(3000);
  BackupCheckpoint checkpoint(dir.path(), kId);
  ASSERT_TRUE(checkpoint.save_whole(s));
  const std::uintmax_t record = size_of(dir.path() / (kId + ".json"));
  std::uintmax_t largest_journal = 0;
  for (std::size_t i = 0; i < s.files.size(); ++i) {
    upload_file(checkpoint, s, i);
    largest_journal = std::max(largest_journal, size_of(journal_path(dir.path(), kId)));
    // Loading reads everything back, so it is done after files 0, 500 and so on up to 2500, and
    // after the last one.
    if (i % 500 == 0 || i + 1 == s.files.size()) {
      auto loaded = load_backup_state(dir.path(), kId);
      ASSERT_TRUE(loaded && *loaded) << i;
      ASSERT_EQ(**loaded, s) << "after file " << i;
    }
  }
  // The journal was written whole again along the way, never grown past the record it follows.
  const std::uintmax_t final_record = size_of(dir.path() / (kId + ".json"));
  // Changes that went to the journal alone would leave this file at its first size, so growth
  // proves that the whole record was rewritten.
  EXPECT_GT(final_record, record);
  EXPECT_LE(largest_journal,
            std::max<std::uintmax_t>(BackupCheckpoint::kMinJournalBytes, final_record) + 4096);

  auto listed = list_backup_states(dir.path());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], s);
}

TEST(BackupCheckpoint, ASyncThatFallsDueIsLeftToTheCallerWhenItAsks) {
  TempDir dir;
  BackupState s = state_of(1);
  BackupCheckpoint checkpoint(dir.path(), kId);
  ASSERT_TRUE(checkpoint.save_whole(s));
  // Waits past the interval so that the next record finds a sync due.
  std::this_thread::sleep_for(BackupCheckpoint::kSyncInterval + std::chrono::milliseconds(50));
  s.files[0].parts_done[1] = "\"etag-1\"";
  UniqueFd sync_later;
  ASSERT_TRUE(checkpoint.record(s, PartChange{0, 1, s.files[0].parts_done[1]}, &sync_later));
  // The descriptor is the journal's own, and the change is in the journal already.
  ASSERT_TRUE(sync_later.valid());
  struct stat handed {
  }, journal{};
  ASSERT_EQ(::fstat(sync_later.get(), &handed), 0);
  ASSERT_EQ(::stat(journal_path(dir.path(), kId).c_str(), &journal), 0);
  // The same inode means the descriptor and the path lead to one file, so syncing it later covers
  // the line just written.
  EXPECT_EQ(handed.st_ino, journal.st_ino);
  EXPECT_EQ(**load_backup_state(dir.path(), kId), s);
  // Not due again so soon.
  s.files[0].parts_done[2] = "\"etag-2\"";
  UniqueFd none;
  ASSERT_TRUE(checkpoint.record(s, PartChange{0, 2, s.files[0].parts_done[2]}, &none));
  EXPECT_FALSE(none.valid());
  EXPECT_EQ(**load_backup_state(dir.path(), kId), s);
}

TEST(BackupCheckpoint, ALineCutOffByACrashIsNotTrusted) {
  TempDir dir;
  BackupState s = state_of(2);
  BackupCheckpoint checkpoint(dir.path(), kId);
  ASSERT_TRUE(checkpoint.save_whole(s));
  upload_file(checkpoint, s, 0);
  // The state without the last change, which is what a damaged last line must leave behind.
  const BackupState before = s;
  s.files[1].parts_done[1] = "\"etag\"";
  ASSERT_TRUE(checkpoint.record(s, PartChange{1, 1, "\"etag\""}));
  const fs::path journal = journal_path(dir.path(), kId);
  const std::string whole = read_text(journal);

  // The final break is at size - 1, so searching back from size - 2 finds the break before the
  // last line, and one past it is where that line starts. File 9 is well formed but out of range,
  // as the record has 2 files. A complete line without its break is dropped as well.
  const struct {
    const char* name;
    std::string journal;
  } cases[] = {
      {"last line without its break", whole.substr(0, whole.size() - 1)},
      {"last line cut in the middle", whole.substr(0, whole.size() - 12)},
      {"zeros after the last line",
       whole.substr(0, whole.rfind('\n', whole.size() - 2) + 1) + std::string(64, '\0')},
      {"a file the record does not have", whole.substr(0, whole.rfind('\n', whole.size() - 2) + 1) +
                                              R"({"change":"part","file":9,"part":1,"etag":"x"})" +
                                              "\n"},
  };
  for (const auto& c : cases) {
    write_text(journal, c.journal);
    auto loaded = load_backup_state(dir.path(), kId);
    ASSERT_TRUE(loaded && *loaded) << c.name;
    // The damage costs the last line alone; the changes before it are still replayed.
    EXPECT_EQ(**loaded, before) << c.name;
  }
}

TEST(BackupCheckpoint, AJournalIsOnlyReplayedOnTheRecordItFollows) {
  TempDir dir;
  BackupState s = state_of(2);
  BackupCheckpoint checkpoint(dir.path(), kId);
  ASSERT_TRUE(checkpoint.save_whole(s));
  const BackupState start = s;
  upload_file(checkpoint, s, 0);
  const fs::path journal = journal_path(dir.path(), kId);
  const std::string stale = read_text(journal);

  // A whole save from elsewhere (a resume, say) takes the journal away first.
  BackupState reset = start;
  reset.backup_name = "重新开始";
  // Goes past the checkpoint object, which therefore does not know that its journal is gone.
  ASSERT_TRUE(save_backup_state(dir.path(), reset));
  EXPECT_FALSE(fs::exists(journal));
  // Were the old journal still there, it would not be replayed on this record...
  write_text(journal, stale);
  EXPECT_EQ(**load_backup_state(dir.path(), kId), reset);
  // ...nor on one of the same text once it no longer starts with its base.
  ASSERT_TRUE(save_backup_state(dir.path(), start));
  write_text(journal, stale.substr(1));
  EXPECT_EQ(**load_backup_state(dir.path(), kId), start);

  // Settling leaves the record alone, holding everything.
  ASSERT_TRUE(checkpoint.save_whole(start));
  s = start;
  upload_file(checkpoint, s, 1);
  ASSERT_TRUE(checkpoint.settle(s));
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(**load_backup_state(dir.path(), kId), s);

  // Recording after settling starts a new journal, so that removal has both files to delete.
  ASSERT_TRUE(checkpoint.record(s, totals_change(s)));
  EXPECT_TRUE(fs::exists(journal));
  ASSERT_TRUE(remove_backup_state(dir.path(), kId));
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_FALSE(fs::exists(dir.path() / (kId + ".json")));
}

// The record is streamed to its file; one that cannot be written at all must not cost the task
// the journal that holds its latest changes.
TEST(BackupCheckpoint, ARecordThatCannotBeWrittenKeepsTheJournal) {
  TempDir dir;
  BackupState s = state_of(2);
  BackupCheckpoint checkpoint(dir.path(), kId);
  ASSERT_TRUE(checkpoint.save_whole(s));
  upload_file(checkpoint, s, 0);
  BackupState unwritable = s;
  // A lone 0xff byte is never valid UTF-8, so writing this record must fail.
  unwritable.files[1].absolute_path = std::string("/home/\xff.jpg");
  auto saved = checkpoint.save_whole(unwritable);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "path contains invalid UTF-8 characters");
  EXPECT_TRUE(fs::exists(journal_path(dir.path(), kId)));
  // The old record must be intact as well, since the journal is replayed only on the record it
  // follows.
  EXPECT_EQ(**load_backup_state(dir.path(), kId), s);
}

}  // namespace
}  // namespace veltrin
