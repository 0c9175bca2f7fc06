// The database backup upload against the stand-ins, in process: the object it leaves restores to
// the backup file, an interrupted upload carries on with only the missing parts, and a cancel or
// a missing file ends it with the right text.
#include "db/db_backup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <string>

#include "db/db_backup_state.h"
#include "download/restore_db.h"
#include "recording_events.h"
#include "standins.h"
#include "test_support.h"

namespace veltrin {
namespace {

using testing::RecordingEvents;
using testing::write_text;

// Above the storage's smallest part; the content does not compress, so no part falls below it.
constexpr std::uint32_t kChunk = 128 * 1024;
// More frames than go up at once: when the token expires, some parts are still to be sent.
constexpr std::uint32_t kFrames = 12;

std::string content(std::size_t size) {
  return testing::incompressible_bytes(size);
}

class DbBackupUpload : public testing::StandInTest {
 protected:
  std::shared_ptr<DbBackupTask> make_task(const std::string& bytes, bool native = false) {
    const auto bak = dir_ / "sales.bak";
    write_text(bak, bytes);
    DbBackupState state;
    state.task_id = "4f0c1d2e-1111-4222-8333-444455556666";
    state.source_id = "s1";
    state.backup_name = "sales";
    state.kind = "full";
    state.bak_path = bak;
    state.bak_size = bytes.size();
    state.oss_key = key("sales.bak.dbenc");
    state.native_compression = native;
    state.chunk_size = kChunk;
    state.nonce_prefix = {1, 2, 3, 4};
    state.frames_total =
        static_cast<std::uint32_t>(std::max<std::size_t>(1, (bytes.size() + kChunk - 1) / kChunk));
    return std::make_shared<DbBackupTask>(std::make_shared<const OssClient>(client()),
                                          dir_ / "state", std::move(state), master_.clone());
  }

  std::expected<void, std::string> upload(DbBackupTask& task) {
    return upload_db_backup(events_, task, std::stop_token{}, kQuick);
  }

  // The stored object, restored as a download would.
  std::string restored(const DbBackupTask& task) {
    const std::string oss_key = task.with_state([](const DbBackupState& s) { return s.oss_key; });
    auto object = storage().object(oss_key);
    EXPECT_TRUE(object.has_value());
    if (!object) return {};
    write_text(dir_ / "object.dbenc", *object);
    auto done =
        restore_db_backup_any_key(master_.span(), oss_key, dir_ / "object.dbenc", dir_ / "out");
    EXPECT_TRUE(done) << (done ? "" : done.error());
    return testing::read_text(dir_ / "out");
  }

  // The parts the storage took, in part order.
  std::vector<std::uint32_t> parts_sent(const std::string& oss_key) const {
    std::vector<std::uint32_t> numbers;
    for (const Json& request : storage_requests("PUT")) {
      if (request["path"] != "/" + oss_key || request["status"] != 200) continue;
      const std::string query = request["query"].get<std::string>();
      numbers.push_back(
          static_cast<std::uint32_t>(std::stoul(query.substr(query.find("partNumber=") + 11))));
    }
    std::ranges::sort(numbers);
    return numbers;
  }

  static std::vector<std::uint32_t> every_part() {
    std::vector<std::uint32_t> numbers(kFrames);
    std::iota(numbers.begin(), numbers.end(), 1u);
    return numbers;
  }

  static constexpr DbUploadPatience kQuick{3, std::chrono::milliseconds(1), 3,
                                           std::chrono::milliseconds(1)};
  SecretBytes master_ = SecretBytes(std::vector<std::uint8_t>(32, 0x5a));
  RecordingEvents events_;
};

TEST_F(DbBackupUpload, ObjectRestoresAndTheFilesAreGone) {
  for (const bool native : {false, true}) {
    SCOPED_TRACE(native);
    const std::string bytes = content(3 * kChunk - 100);
    auto task = make_task(bytes, native);
    auto uploaded = upload(*task);
    ASSERT_TRUE(uploaded) << uploaded.error();
    EXPECT_EQ(restored(*task), bytes);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "sales.bak"));
    EXPECT_FALSE(std::filesystem::exists(
        dir_ / "state" / (task->with_state([](auto& s) { return s.task_id; }) + ".dbjson")));
    // One event on starting, one per part, one at the end.
    EXPECT_EQ(events_.names().size(), 5u);
    events_.clear();
    storage().clear_requests();
  }
}

TEST_F(DbBackupUpload, ExpiredCredentialsKeepTheRecordAndTheNextRunSendsTheRest) {
  const std::string bytes = content(kFrames * kChunk);
  auto task = make_task(bytes);
  events_.on_emit([&](std::string_view, const Json& payload) {
    if (payload.value("framesDone", 0) == 1) (void)storage().set_faults({{"expired_token", true}});
  });
  const auto stopped = upload(*task);
  events_.on_emit({});
  ASSERT_TRUE(storage().set_faults(Json::object()));
  const auto saved =
      load_db_state(dir_ / "state", task->with_state([](auto& s) { return s.task_id; }));
  ASSERT_TRUE(saved && *saved);
  const auto& done = (*saved)->parts_done;
  ASSERT_FALSE(done.empty());
  ASSERT_LT(done.size(), kFrames);
  std::uint32_t first_missing = 1;
  while (done.contains(first_missing))
    ++first_missing;
  ASSERT_FALSE(stopped);
  // Every part below the lowest refused one was answered and recorded.
  EXPECT_EQ(stopped.error(), "STS_EXPIRED:" + std::to_string(first_missing));
  ASSERT_TRUE((*saved)->upload_id.has_value());

  auto again = std::make_shared<DbBackupTask>(std::make_shared<const OssClient>(client()),
                                              dir_ / "state", std::move(**saved), master_.clone());
  auto resumed = upload(*again);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(restored(*again), bytes);
  // Each part went up once, over both runs.
  std::vector<std::uint32_t> sent =
      parts_sent(again->with_state([](auto& s) { return s.oss_key; }));
  std::ranges::sort(sent);
  std::vector<std::uint32_t> each(kFrames);
  std::iota(each.begin(), each.end(), 1u);
  EXPECT_EQ(sent, each);
}

// Parts sealed under one master key are never completed under another: the upload starts again
// and the one it leaves is aborted. A record of an older version names no key, so its parts are
// treated the same way.
TEST_F(DbBackupUpload, PartsOfAnotherOrAnUnknownKeyAreSentAgain) {
  for (const bool older_record : {false, true}) {
    SCOPED_TRACE(older_record ? "older record" : "another key");
    const std::string bytes = content(kFrames * kChunk);
    auto task = make_task(bytes);
    const std::string task_id = task->with_state([](auto& s) { return s.task_id; });
    const std::string oss_key = task->with_state([](auto& s) { return s.oss_key; });
    events_.on_emit([&](std::string_view, const Json& payload) {
      if (payload.value("framesDone", 0) == 1) {
        (void)storage().set_faults({{"expired_token", true}});
      }
    });
    EXPECT_TRUE(upload(*task).error().starts_with("STS_EXPIRED:"));
    events_.on_emit({});
    ASSERT_TRUE(storage().set_faults(Json::object()));
    storage().clear_requests();
    const auto record = dir_ / "state" / (task_id + ".dbjson");
    if (older_record) {
      auto text = parse_json(testing::read_text(record));
      ASSERT_TRUE(text);
      text->erase("keyCheck");
      write_text(record, dump_json_pretty(*text));
    } else {
      master_ = SecretBytes(std::vector<std::uint8_t>(32, 0x6b));
    }
    auto saved = load_db_state(dir_ / "state", task_id);
    ASSERT_TRUE(saved && *saved);
    const std::string first_upload = (*saved)->upload_id.value_or("");

    auto again =
        std::make_shared<DbBackupTask>(std::make_shared<const OssClient>(client()), dir_ / "state",
                                       std::move(**saved), master_.clone());
    auto resumed = upload(*again);
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(restored(*again), bytes);
    EXPECT_EQ(parts_sent(oss_key), every_part());
    EXPECT_EQ(std::ranges::count(storage().open_uploads(), first_upload), 0);
    events_.clear();
  }
}

TEST_F(DbBackupUpload, CancelAndMissingFile) {
  auto task = make_task(content(kChunk));
  task->request_cancel();
  EXPECT_EQ(upload(*task).error(), "备份已取消");
  EXPECT_TRUE(parts_sent(task->with_state([](auto& s) { return s.oss_key; })).empty());

  auto gone = make_task("x");
  std::filesystem::remove(dir_ / "sales.bak");
  auto result = upload(*gone);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("无法打开备份文件: ")) << result.error();
  EXPECT_TRUE(result.error().ends_with(", 尝试: 1/3)")) << result.error();
}

}  // namespace
}  // namespace veltrin
