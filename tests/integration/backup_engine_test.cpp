// The file-backup engine end to end: a task uploads its files through the backup-service and
// storage stand-ins, and the test reads what arrived there, the events and the state file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backup/backup_assembly.h"
#include "backup/backup_run.h"
#include "backup/backup_state.h"
#include "backup/backup_state_file.h"
#include "backup/backup_task.h"
#include "backup/progress.h"
#include "backup/retry_listing.h"
#include "backup/retryable.h"
#include "backup/upload.h"
#include "context/app_context.h"
#include "crypto/digest.h"
#include "crypto/stream_format.h"
#include "recording_events.h"
#include "standins.h"
#include "test_support.h"
#include "util/logging.h"
#include "util/random.h"

namespace veltrin {
namespace {

using testing::read_text;
using testing::RecordingEvents;
using testing::write_text;
using Kind = FileUploadStatus::Kind;

// The smallest part the storage takes before the last one is 100 KiB.
constexpr std::uint32_t kChunk = 128 * 1024;

std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 131 + seed) % 251);
  return bytes;
}

class RecordingNotifier final : public Notifier {
 public:
  std::expected<void, std::string> notify(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mutex_);
    shown_.emplace_back(std::string(title), std::string(body));
    return {};
  }
  std::vector<std::pair<std::string, std::string>> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> shown_;
};

// The log records of one test, read back from a file of their own.
class CapturedLog {
 public:
  explicit CapturedLog(std::filesystem::path path) : path_(std::move(path)) {
    EXPECT_TRUE(
        log::init({.console = log::Console::none, .file = path_, .file_cap = 1 << 24}).has_value());
  }
  ~CapturedLog() { log::shutdown(); }
  std::vector<std::string> lines_with(std::string_view text) const {
    std::vector<std::string> found;
    std::istringstream in(read_text(path_));
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }

 private:
  std::filesystem::path path_;
};

struct SourceSpec {
  std::string relative_path;
  std::string content;
};

class BackupEngine : public testing::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    app_.reset(new AppContext{runtime_, events_, notifier_, settings(), {}});
    app_->state.backup_tasks = store_;
  }

  void TearDown() override {
    events_.on_emit({});
    runtime_.shutdown();
  }

  // A task as the start command builds it, with small chunks and a client that stops its
  // transfers on a cancel or at quit.
  std::shared_ptr<BackupTask> make_task(const std::vector<SourceSpec>& sources,
                                        std::uint32_t chunk = kChunk) {
    std::vector<ScannedFile> files;
    for (const auto& source : sources) {
      const auto path = dir_ / "source" / source.relative_path;
      write_text(path, source.content);
      files.push_back({path, source.relative_path, source.content.size()});
    }
    auto cancel = std::make_shared<std::shared_ptr<std::atomic<bool>>>();
    auto oss = std::make_shared<const OssClient>(client([cancel, quit = runtime_.stop_token()] {
      return quit.stop_requested() || (*cancel && (*cancel)->load());
    }));
    auto task = build_backup_task(task_id_, tag_, std::move(oss), master_key_.clone(),
                                  state_folder(), std::move(files), std::nullopt);
    *cancel = task->cancel_flag();
    task->with_state([&](BackupState& state) {
      for (auto& file : state.files)
        file.stream_chunk_size = chunk;
    });
    store_->insert(task_id_, task);
    return task;
  }

  // The same task again from its state file, as a resume builds it, entered in the store.
  std::shared_ptr<BackupTask> resume_task() {
    auto task = reloaded_task();
    if (task) store_->insert(task_id_, task);
    return task;
  }
  std::shared_ptr<BackupTask> reloaded_task() const {
    auto loaded = load_backup_state(state_folder(), task_id_);
    EXPECT_TRUE(loaded && *loaded);
    if (!loaded || !*loaded) return nullptr;
    auto oss = std::make_shared<const OssClient>(client());
    return restore_backup_task(std::move(**loaded), std::move(oss), master_key_.clone(),
                               state_folder());
  }

  // Spawned on the runtime as the commands do; returns once the task has ended.
  void run(const std::shared_ptr<BackupTask>& task, bool resumed = false, bool scheduled = false) {
    std::promise<void> ended;
    auto done = ended.get_future();
    ASSERT_TRUE(runtime_.spawn("file backup", [&, task](std::stop_token stop) {
      if (resumed) {
        run_resumed_backup_task(*app_, task_id_, task, store_, stop);
      } else {
        run_backup_task(*app_, task_id_, task, store_, scheduled, stop);
      }
      ended.set_value();
    }));
    done.wait();
  }

  // Spawned as run does, without waiting: the future is ready once the task has ended.
  std::future<void> start(const std::shared_ptr<BackupTask>& task) {
    auto ended = std::make_shared<std::promise<void>>();
    auto done = ended->get_future();
    EXPECT_TRUE(runtime_.spawn("file backup", [this, task, ended](std::stop_token stop) {
      run_backup_task(*app_, task_id_, task, store_, false, stop);
      ended->set_value();
    }));
    return done;
  }

  // Waits until the task's record satisfies `reached`; false when the run ended before it did.
  template <typename Reached>
  bool wait_for_state(BackupTask& task, std::future<void>& running, Reached reached) {
    while (!task.with_state(reached)) {
      if (running.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready)
        return task.with_state(reached);
    }
    return true;
  }

  // Started with no storage request answered, once every file has its upload open; nullopt when
  // the run ended first.
  std::optional<std::future<void>> start_with_every_upload_open(
      const std::shared_ptr<BackupTask>& task) {
    EXPECT_TRUE(storage().set_faults({{"hold", true}}).has_value());
    auto running = start(task);
    const bool open = wait_for_state(*task, running, [](const BackupState& s) {
      return std::ranges::all_of(s.files,
                                 [](const FileUploadState& f) { return f.upload_id.has_value(); });
    });
    if (!open) return std::nullopt;
    return running;
  }

  // The task resumed from its state file finishes, carrying on each upload of `before` and
  // sending none of its recorded parts again.
  void expect_resume_sends_no_recorded_part(const BackupState& before,
                                            const std::vector<SourceSpec>& sources) {
    storage().clear_requests();
    auto resumed = resume_task();
    ASSERT_NE(resumed, nullptr);
    run(resumed, true);
    EXPECT_EQ(events_.last("backup-complete")["success"], true);
    const BackupState state = resumed->with_state([](const BackupState& s) { return s; });
    for (std::size_t i = 0; i < sources.size(); ++i) {
      const FileUploadState& was = before.files[i];
      if (was.upload_id) {
        EXPECT_EQ(state.files[i].upload_id, was.upload_id) << i;
      }
      for (const std::uint32_t number : parts_put(state.files[i].oss_key, std::nullopt))
        EXPECT_FALSE(was.parts_done.contains(number)) << i << ": part " << number;
      expect_stored_stream(state.files[i], sources[i].content);
    }
  }

  // What the page saw of the run: the current file never goes back in the task's order and the
  // count of completed files never drops.
  void expect_progress_in_file_order(const std::vector<SourceSpec>& sources) const {
    std::size_t at = 0;
    std::uint64_t completed = 0;
    for (const Json& progress : events_.all("backup-progress")) {
      const std::string current = progress["current_file"].get<std::string>();
      if (!current.empty()) {
        const auto found = std::ranges::find(sources, current, &SourceSpec::relative_path);
        ASSERT_NE(found, sources.end()) << current;
        const auto index = static_cast<std::size_t>(found - sources.begin());
        EXPECT_GE(index, at) << dump_json(progress);
        at = index;
      }
      EXPECT_GE(progress["files_completed"].get<std::uint64_t>(), completed) << dump_json(progress);
      completed = progress["files_completed"].get<std::uint64_t>();
    }
  }

  std::filesystem::path state_folder() const { return dir_ / "state"; }

  std::optional<BackupState> saved_state() const {
    auto loaded = load_backup_state(state_folder(), task_id_);
    EXPECT_TRUE(loaded.has_value()) << loaded.error();
    return loaded ? *loaded : std::nullopt;
  }

  // Part numbers of the PUTs that reached the storage for `object_key`, in order.
  std::vector<std::uint32_t> parts_put(const std::string& object_key,
                                       std::optional<int> status = 200) const {
    std::vector<std::uint32_t> numbers;
    const std::string path = "/" + object_key;
    for (const Json& request : storage_requests("PUT")) {
      if (request["path"] != path || (status && request["status"] != *status)) continue;
      const std::string query = request["query"].get<std::string>();
      const auto at = query.find("partNumber=");
      numbers.push_back(static_cast<std::uint32_t>(std::stoul(query.substr(at + 11))));
    }
    return numbers;
  }

  void expect_stored_stream(const FileUploadState& file, const std::string& content) const {
    SCOPED_TRACE(file.relative_path);
    const auto object = storage().object(file.oss_key);
    ASSERT_TRUE(object.has_value());
    const auto bytes = as_bytes(*object);
    EXPECT_EQ(file.status, FileUploadStatus::completed());
    EXPECT_EQ(bytes.size(), file.encrypted_size);
    EXPECT_EQ(file.checksum, sha256_hex(bytes));
    const SecretBytes key = derive_file_key(master_key_.span(), file.oss_key);
    auto decoded = decode_file_stream(key.span(), bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
    EXPECT_TRUE(std::string(decoded->begin(), decoded->end()) == content);
  }

  bool state_file_exists() const {
    return std::filesystem::exists(state_folder() / (task_id_ + ".json"));
  }

  // The bodies of the upload requests for `action` that the service answered with 200.
  std::vector<Json> answered_upload_requests(std::string_view action) const {
    std::vector<Json> bodies;
    auto seen = call_backend("GET", "/__dev/requests");
    if (!seen) return bodies;
    for (const Json& request : *seen) {
      auto body = base64_decode(request.value("body", ""));
      if (!body || request["status"] != 200) continue;
      auto parsed =
          parse_json(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
      if (parsed && parsed->is_object() && parsed->value("action", "") == action)
        bodies.push_back(std::move(*parsed));
    }
    return bodies;
  }

  // Whether the service has authorised a part, so that its PUT is under way.
  bool part_authorised() const { return !answered_upload_requests("part").empty(); }

  Runtime runtime_{2};
  RecordingEvents events_;
  RecordingNotifier notifier_;
  std::unique_ptr<AppContext> app_;
  std::shared_ptr<BackupTaskStore> store_ = std::make_shared<BackupTaskStore>();
  const std::string task_id_ = "6f1c2d3e-1b2a-4c5d-8e9f-0a1b2c3d4e5f";
  SecretBytes master_key_ = [] {
    SecretBytes key(32);
    random_fill(key.span());
    return key;
  }();
};

TEST_F(BackupEngine, UploadsEachFileAsOneStreamThatDecrypts) {
  const std::vector<SourceSpec> sources = {{"empty.txt", ""},
                                           {"docs/data.bin", pattern(2 * kChunk + 1000, 1)}};
  auto task = make_task(sources);
  run(task);

  EXPECT_EQ(events_.outcome_names(), std::vector<std::string>{"backup-complete"});
  const Json complete = events_.last("backup-complete");
  EXPECT_EQ(complete["taskId"], task_id_);
  EXPECT_EQ(complete["success"], true);
  EXPECT_FALSE(complete.contains("error"));
  EXPECT_EQ(complete["progress"]["files_completed"], 2);
  EXPECT_TRUE(notifier_.shown().empty());
  EXPECT_FALSE(state_file_exists());
  EXPECT_EQ(store_->find(task_id_), nullptr);

  const BackupState state = task->with_state([](const BackupState& s) { return s; });
  ASSERT_EQ(state.files.size(), 2u);
  EXPECT_EQ(state.files[0].encrypted_size, 33u) << "header, length and tag of one empty record";
  EXPECT_EQ(state.files[0].parts_total, 1u);
  EXPECT_EQ(state.files[1].parts_total, 3u);
  EXPECT_EQ(state.uploaded_bytes, state.total_bytes);
  for (std::size_t i = 0; i < sources.size(); ++i)
    expect_stored_stream(state.files[i], sources[i].content);
  EXPECT_EQ(parts_put(state.files[0].oss_key), std::vector<std::uint32_t>{1});
  // A file's parts are on the wire together, so they may arrive in any order, each once.
  auto parts = parts_put(state.files[1].oss_key);
  std::ranges::sort(parts);
  EXPECT_EQ(parts, (std::vector<std::uint32_t>{1, 2, 3}));
}

// Expired credentials stop the run with the multipart upload left open; the resume carries the
// same upload on and sends only the parts that were not recorded.
TEST_F(BackupEngine, ExpiredCredentialsKeepTheStateAndTheResumeSendsOnlyMissingParts) {
  const std::vector<SourceSpec> sources = {
      {"a.txt", "first file"}, {"b.bin", pattern(8 * kChunk + 500, 2)}, {"c.txt", "third file"}};
  auto task = make_task(sources);
  // The credentials expire once b.bin has a part recorded: more of its parts are left then than
  // can be on the wire at once.
  events_.on_emit([&, task = task.get()](std::string_view, const Json&) {
    const bool part_done =
        task->with_state([](const BackupState& s) { return !s.files[1].parts_done.empty(); });
    if (part_done) (void)storage().set_faults({{"expired_token", true}});
  });
  run(task);

  EXPECT_EQ(events_.outcome_names(), std::vector<std::string>{"backup-sts-expired"});
  const Json expired = events_.last("backup-sts-expired");
  EXPECT_EQ(expired["taskId"], task_id_);
  const std::string error = expired["error"].get<std::string>();
  EXPECT_TRUE(error.starts_with("STS_EXPIRED:分片 ")) << error;
  EXPECT_NE(error.find(" 上传失败: OSS returned status 403"), std::string::npos) << error;
  EXPECT_TRUE(notifier_.shown().empty());
  EXPECT_EQ(store_->find(task_id_), nullptr);

  const auto saved = saved_state();
  ASSERT_TRUE(saved.has_value());
  const FileUploadState& stopped = saved->files[1];
  EXPECT_FALSE(stopped.status.is(Kind::failed));
  ASSERT_TRUE(stopped.upload_id.has_value());
  EXPECT_EQ(std::ranges::count(storage().open_uploads(), *stopped.upload_id), 1);
  // Those on the wire when the credentials expired may or may not have made it; the rest were
  // never sent.
  const std::vector<std::uint32_t> part_counts = {1, 9, 1};
  std::vector<std::vector<std::uint32_t>> missing(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // The other files are in flight beside it: done before the expiry, or kept for the resume.
    EXPECT_FALSE(saved->files[i].status.is(Kind::failed)) << i;
    if (saved->files[i].status.is(Kind::completed)) continue;
    for (std::uint32_t number = 1; number <= part_counts[i]; ++number)
      if (!saved->files[i].parts_done.contains(number)) missing[i].push_back(number);
  }
  EXPECT_GE(missing[1].size(), 4u);
  EXPECT_LE(missing[1].size(), 8u);

  events_.on_emit({});
  ASSERT_TRUE(storage().set_faults(Json::object()).has_value());
  storage().clear_requests();
  auto resumed = resume_task();
  ASSERT_NE(resumed, nullptr);
  run(resumed, true);

  EXPECT_EQ(events_.outcome_names(),
            (std::vector<std::string>{"backup-sts-expired", "backup-complete"}));
  EXPECT_EQ(events_.last("backup-complete")["success"], true);
  EXPECT_FALSE(state_file_exists());
  const BackupState state = resumed->with_state([](const BackupState& s) { return s; });
  // Only the parts that were not recorded.
  for (std::size_t i = 0; i < sources.size(); ++i) {
    auto resent = parts_put(state.files[i].oss_key);
    std::ranges::sort(resent);
    EXPECT_EQ(resent, missing[i]) << i;
    expect_stored_stream(state.files[i], sources[i].content);
  }
  EXPECT_EQ(state.files[1].upload_id, stopped.upload_id);
}

TEST_F(BackupEngine, FailingPartIsTriedThreeTimesThenTheFileFailsAndTheRunGoesOn) {
  const CapturedLog log(dir_ / "engine.log");
  auto task = make_task({{"bad.bin", pattern(1000, 3)}, {"good.txt", "still uploaded"}});
  const std::string bad_path =
      "/" + task->with_state([](const BackupState& s) { return s.files[0].oss_key; });
  std::string upload_id;
  std::optional<bool> good_done_when_bad_failed;
  // Each attempt of the first file meets a 500 on its part PUT; the other file goes on meanwhile.
  events_.on_emit([&, task = task.get()](std::string_view, const Json&) {
    const auto [first_status, good_done] = task->with_state([&](const BackupState& s) {
      if (s.files[0].upload_id) upload_id = *s.files[0].upload_id;
      return std::pair(s.files[0].status.kind, s.files[1].status.is(Kind::completed));
    });
    if (first_status == Kind::failed && !good_done_when_bad_failed)
      good_done_when_bad_failed = good_done;
    if (first_status == Kind::uploading) {
      (void)storage().set_faults(
          {{"path", bad_path},
           {"fail_nth",
            {{"n", 1}, {"status", 500}, {"code", "InternalError"}, {"message", "boom"}}}});
    }
  });
  run(task, false, true);
  events_.on_emit({});
  EXPECT_EQ(good_done_when_bad_failed, true) << "good.txt was sent while bad.bin was retried";

  const BackupState state = task->with_state([](const BackupState& s) { return s; });
  EXPECT_EQ(parts_put(state.files[0].oss_key, 500), (std::vector<std::uint32_t>{1, 1, 1}));
  EXPECT_EQ(parts_put(state.files[0].oss_key, std::nullopt).size(), 3u);
  EXPECT_EQ(parts_put(state.files[1].oss_key), std::vector<std::uint32_t>{1});
  ASSERT_TRUE(state.files[0].status.is(Kind::failed));
  const std::string reason = state.files[0].status.message;
  EXPECT_TRUE(reason.starts_with("分片 1 上传失败: OSS returned status 500: ")) << reason;
  expect_stored_stream(state.files[1], "still uploaded");

  EXPECT_EQ(events_.outcome_names(),
            (std::vector<std::string>{"backup-complete", "backup-failure-alert"}));
  const Json complete = events_.last("backup-complete");
  EXPECT_EQ(complete["success"], false);
  EXPECT_EQ(complete["error"], "1 个文件上传失败：bad.bin（" + reason + "）");
  ASSERT_EQ(notifier_.shown().size(), 1u);
  EXPECT_EQ(notifier_.shown()[0].first, "自动备份失败");
  const auto saved = saved_state();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->files[0].status, state.files[0].status);
  // The failed file's upload is never completed, so it is aborted and forgotten.
  ASSERT_FALSE(upload_id.empty());
  EXPECT_EQ(std::ranges::count(storage().open_uploads(), upload_id), 0);
  EXPECT_FALSE(saved->files[0].upload_id.has_value());
  EXPECT_TRUE(saved->files[0].parts_done.empty());

  const auto retries = log.lines_with("transient file upload error; retrying");
  ASSERT_EQ(retries.size(), 2u);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    const std::string fields = " file_idx=0 attempt=" + std::to_string(attempt) +
                               " max_attempts=3 delay_ms=" + std::to_string(attempt * 1000) +
                               " error=分片 1 上传失败";
    EXPECT_NE(retries[attempt - 1].find("[veltrin_lib::backup::upload][WARN]"), std::string::npos);
    EXPECT_NE(retries[attempt - 1].find(fields), std::string::npos) << retries[attempt - 1];
  }
  EXPECT_EQ(log.lines_with("[ERROR] file upload failed file_idx=0 error=分片 1").size(), 1u);
}

// Services that cannot be reached at all end the run once two files in a row found them so at
// every attempt; the files not sent keep what they have, for the automatic retry. The parameter:
// the backup service closes every connection unanswered (true), or it is stopped (false).
class BackupOutage : public BackupEngine, public ::testing::WithParamInterface<bool> {};

TEST_P(BackupOutage, StopsTheRunAfterTwoFilesAndKeepsTheRestForTheRetry) {
  const bool drop = GetParam();
  const std::vector<SourceSpec> sources = {{"a.txt", "sent before the outage"},
                                           {"b.bin", pattern(8 * kChunk + 300, 11)},
                                           {"c.txt", "third"},
                                           {"d.txt", "never tried"}};
  auto task = make_task(sources);
  // c.txt and d.txt are in flight beside b.bin; their parts wait until the outage has begun, so
  // that they meet it too.
  const auto held = task->with_state([](const BackupState& s) {
    return Json::array({"/" + s.files[2].oss_key, "/" + s.files[3].oss_key});
  });
  ASSERT_TRUE(storage().set_faults({{"path", held}, {"hold", true}}).has_value());
  // The outage begins once a.txt is stored and b.bin has a part recorded.
  std::atomic<bool> out = false;
  events_.on_emit([&, task = task.get()](std::string_view, const Json&) {
    const bool midway = task->with_state([](const BackupState& s) {
      return s.files[0].status.is(Kind::completed) && !s.files[1].parts_done.empty();
    });
    if (!midway || out.exchange(true)) return;
    // b.bin's parts still to come wait as well (set in process, at once), so that they cannot
    // all go through, and b.bin complete, before the slower switch below reaches the service.
    const Json paths = task->with_state([](const BackupState& s) {
      return Json::array(
          {"/" + s.files[1].oss_key, "/" + s.files[2].oss_key, "/" + s.files[3].oss_key});
    });
    EXPECT_TRUE(storage().set_faults({{"path", paths}, {"hold", true}}).has_value());
    if (drop) {
      EXPECT_TRUE(
          call_backend("POST", "/__dev/backend/switches", {{"unreachable", true}}).has_value());
    } else {
      backend_->stop();
    }
    EXPECT_TRUE(storage().set_faults(Json::object()).has_value());
  });
  run(task);
  events_.on_emit({});

  EXPECT_EQ(events_.outcome_names(),
            (std::vector<std::string>{"backup-complete", "backup-failure-alert"}));
  const Json complete = events_.last("backup-complete");
  EXPECT_EQ(complete["success"], false);
  const std::string error = complete["error"].get<std::string>();
  EXPECT_TRUE(
      error.starts_with("无法连接备份服务或存储服务，备份已中止（已上传 1/4 个文件）。"
                        "未上传的 3 个文件将在下次备份或自动重试时继续上传"))
      << error;
  // The last error is c.txt's, at whichever step of its upload the outage found it.
  EXPECT_NE(error.find("失败: HTTP request failed: ", error.find("错误：")), std::string::npos)
      << error;
  EXPECT_EQ(complete["progress"]["service_unreachable"], true);
  ASSERT_EQ(notifier_.shown().size(), 1u);
  EXPECT_EQ(notifier_.shown()[0].first, "备份失败");

  // Each failed attempt shows in the progress, at the file it was at.
  const auto progress = events_.all("backup-progress");
  const auto failed = std::ranges::find_if(progress, [](const Json& p) {
    return p["service_unreachable"] == true && !p["attempt_error"].get<std::string>().empty();
  });
  ASSERT_NE(failed, progress.end());
  EXPECT_EQ((*failed)["files_completed"], 1);
  EXPECT_EQ((*failed)["current_file"], "b.bin");

  // Nothing recorded is given up: b.bin keeps its upload and parts, c.txt and d.txt wait.
  const auto saved = saved_state();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->files[0].status, FileUploadStatus::completed());
  for (std::size_t i = 1; i < 4; ++i)
    EXPECT_EQ(saved->files[i].status, FileUploadStatus::pending()) << i;
  ASSERT_TRUE(saved->files[1].upload_id.has_value());
  EXPECT_FALSE(saved->files[1].parts_done.empty());
  EXPECT_EQ(std::ranges::count(storage().open_uploads(), *saved->files[1].upload_id), 1);
  // d.txt was in flight beside c.txt: it waits with what it reached.
  if (saved->files[3].upload_id) {
    EXPECT_EQ(std::ranges::count(storage().open_uploads(), *saved->files[3].upload_id), 1);
  }
  EXPECT_FALSE(store_->has_run(task_id_));
  EXPECT_TRUE(retryable_backup_item({}, sts_.prefix, *saved).has_value());
  if (!drop) return;

  // The service answers again: the retry sends only what is missing.
  ASSERT_TRUE(
      call_backend("POST", "/__dev/backend/switches", {{"unreachable", false}}).has_value());
  storage().clear_requests();
  const auto recorded = saved->files[1].parts_done;
  auto resumed = resume_task();
  ASSERT_NE(resumed, nullptr);
  run(resumed, true);
  EXPECT_EQ(events_.last("backup-complete")["success"], true);
  const BackupState state = resumed->with_state([](const BackupState& s) { return s; });
  EXPECT_TRUE(parts_put(state.files[0].oss_key, std::nullopt).empty());
  for (const std::uint32_t number : parts_put(state.files[1].oss_key, std::nullopt))
    EXPECT_FALSE(recorded.contains(number)) << "part " << number << " sent again";
  for (std::size_t i = 0; i < sources.size(); ++i)
    expect_stored_stream(state.files[i], sources[i].content);
}

INSTANTIATE_TEST_SUITE_P(Outages, BackupOutage, ::testing::Bool(), [](const auto& info) {
  return info.param ? "ConnectionsDropped" : "ServiceStopped";
});

// Not one file got an answer, even with only one to send: the run ends as an outage, and only
// what a retry sends is counted as waiting. Once a file went through, a file alone without an
// answer fails like any other.
struct LoneOutage {
  const char* what;
  std::vector<SourceSpec> sources;
  bool after_the_first = false;  // the service stops once the first file is stored
  std::string error_start;
};

void PrintTo(const LoneOutage& c, std::ostream* out) {
  *out << c.what;
}

class BackupLoneOutage : public BackupEngine, public ::testing::WithParamInterface<LoneOutage> {};

TEST_P(BackupLoneOutage, EndsAsAnOutageOnlyWhenNoFileGotAnAnswer) {
  const LoneOutage& c = GetParam();
  auto task = make_task(c.sources);
  // Outlives the run, whose threads call the hook below.
  std::atomic<bool> stopped = false;
  if (c.after_the_first) {
    // The second file is in flight beside the first: its part waits until the service is gone.
    const std::string second =
        "/" + task->with_state([](const BackupState& s) { return s.files[1].oss_key; });
    ASSERT_TRUE(storage().set_faults({{"path", second}, {"hold", true}}).has_value());
    events_.on_emit([&, task = task.get()](std::string_view, const Json&) {
      const bool first_stored = task->with_state(
          [](const BackupState& s) { return s.files[0].status.is(Kind::completed); });
      if (!first_stored || stopped.exchange(true)) return;
      backend_->stop();
      EXPECT_TRUE(storage().set_faults(Json::object()).has_value());
    });
  } else {
    backend_->stop();
  }
  run(task);
  events_.on_emit({});

  const Json complete = events_.last("backup-complete");
  EXPECT_EQ(complete["success"], false);
  const std::string error = complete["error"].get<std::string>();
  EXPECT_TRUE(error.starts_with(c.error_start)) << error;
  ASSERT_EQ(notifier_.shown().size(), 1u);
  EXPECT_EQ(notifier_.shown()[0].first, "备份失败");
  const auto saved = saved_state();
  ASSERT_TRUE(saved.has_value());
  if (c.after_the_first) return;
  EXPECT_TRUE(retryable_backup_item({}, sts_.prefix, *saved).has_value());
  EXPECT_TRUE(storage_requests("PUT").empty());
  EXPECT_EQ(complete["progress"]["service_unreachable"], true);
  // The file waits as it stands, for the retry.
  EXPECT_EQ(saved->files.back().status, FileUploadStatus::pending());
}

constexpr std::string_view kOutageStart = "无法连接备份服务或存储服务，备份已中止（已上传 ";

// Deep enough that its object key is longer than the storage takes.
std::string deep_path() {
  std::string path;
  for (int i = 0; i < 6; ++i)
    path += std::string(200, static_cast<char>('a' + i)) + "/";
  return path + "deep.txt";
}

INSTANTIATE_TEST_SUITE_P(
    Runs, BackupLoneOutage,
    ::testing::Values(LoneOutage{"OneFile",
                                 {{"only.txt", "the only file"}},
                                 false,
                                 std::string(kOutageStart) + "0/1 个文件）。未上传的 1 个文件"},
                      LoneOutage{
                          "BesideFilesThatFailForGood",
                          {{"a\xff.txt", "odd name"}, {deep_path(), "deep"}, {"only.txt", "x"}},
                          false,
                          std::string(kOutageStart) + "0/3 个文件）。未上传的 1 个文件"},
                      LoneOutage{"AfterAFileWentThrough",
                                 {{"a.txt", "sent"}, {"b.txt", "not sent"}},
                                 true,
                                 // At whichever step of its upload the outage found it.
                                 "1 个文件上传失败：b.txt（"}),
    [](const auto& info) { return std::string(info.param.what); });

// The page lists the tasks to retry as soon as it hears that a run ended, and resumes what it
// finds: the run that sent the end is still in the store then, only finishing.
TEST_F(BackupEngine, AnOutageEndIsListedForTheRetryAndItsResumeWaitsForTheRunToLeave) {
  auto task = make_task({{"a.txt", "first"}, {"b.txt", "second"}});
  ASSERT_TRUE(call_backend("POST", "/__dev/backend/switches", {{"unreachable", true}}).has_value());
  std::vector<std::string> listed;
  std::shared_ptr<BackupTask> second;
  std::atomic<bool> resumed{false};
  std::atomic<bool> answered{false};
  std::thread resume;
  events_.on_emit([&](std::string_view name, const Json&) {
    if (name != kBackupCompleteEvent) return;
    for (const auto& item :
         list_retryable_backups(*store_, state_folder(), sts_.prefix, std::nullopt))
      listed.push_back(item.task_id);
    resume = std::thread([&] {
      if (const auto claim = store_->claim_for_resume(task_id_)) {
        second = reloaded_task();
        resumed = second && store_->insert_for_resume(task_id_, second);
      }
      answered = true;
    });
    // Until the resume has either been answered or waits for this run to leave.
    while (!answered && store_->waiting() == 0)
      std::this_thread::yield();
  });
  run(task);
  events_.on_emit({});
  resume.join();
  EXPECT_EQ(listed, std::vector<std::string>{task_id_});
  ASSERT_TRUE(resumed);
  ASSERT_EQ(store_->find(task_id_), second);

  // The service answers again: the resumed run sends both files.
  ASSERT_TRUE(
      call_backend("POST", "/__dev/backend/switches", {{"unreachable", false}}).has_value());
  events_.clear();
  run(second, true);
  EXPECT_EQ(events_.last("backup-complete")["success"], true);
  EXPECT_EQ(store_->find(task_id_), nullptr);
  EXPECT_FALSE(state_file_exists());
}

// A service that answers, even if only to refuse, never stops the run: every file has its turn.
TEST_F(BackupEngine, RefusalsTheServiceAnswersLeaveEveryFileItsTurn) {
  auto task = make_task({{"a.txt", "1"}, {"b.txt", "2"}, {"c.txt", "3"}});
  ASSERT_TRUE(call_backend("POST", "/__dev/backend/faults",
                           Json::array({{{"action", "init"},
                                         {"status", 503},
                                         {"times", 9},
                                         {"body", R"({"success":false,"error":"busy"})"}}}))
                  .has_value());
  run(task);

  const std::string error = events_.last("backup-complete")["error"].get<std::string>();
  EXPECT_TRUE(error.starts_with(
      "3 个文件上传失败：a.txt（初始化分片上传失败: OSS returned status 503: busy）"))
      << error;
  const Json last = events_.last("backup-progress");
  EXPECT_EQ(last["service_unreachable"], false);
  EXPECT_EQ(last["attempt_error"], "初始化分片上传失败: OSS returned status 503: busy");
}

TEST_F(BackupEngine, CancelDuringAPartAbortsTheUploadAndDeletesTheState) {
  auto task = make_task({{"big.bin", pattern(3 * kChunk, 4)}});
  // The part's answer is held back long enough for the cancel to land while it is in flight.
  ASSERT_TRUE(storage().set_faults({{"delay_ms", 3000}}).has_value());
  std::atomic<bool> ended{false};
  std::thread canceller([&, task] {
    while (!ended && !part_authorised())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    task->request_cancel();
  });
  run(task);
  ended = true;
  canceller.join();

  EXPECT_EQ(events_.outcome_names(), std::vector<std::string>{"backup-complete"});
  const Json complete = events_.last("backup-complete");
  EXPECT_EQ(complete["success"], false);
  EXPECT_EQ(complete["error"], "备份已取消");
  EXPECT_EQ(complete["progress"]["status"], "cancelled");
  EXPECT_TRUE(notifier_.shown().empty());
  EXPECT_FALSE(state_file_exists());
  const BackupState state = task->with_state([](const BackupState& s) { return s; });
  ASSERT_TRUE(state.files[0].upload_id.has_value());
  EXPECT_EQ(std::ranges::count(storage().open_uploads(), *state.files[0].upload_id), 0);
  EXPECT_TRUE(state.files[0].parts_done.empty());
  EXPECT_FALSE(storage().object(state.files[0].oss_key).has_value());
}

TEST_F(BackupEngine, SourceChangedBetweenPartsFailsTheFileAfterItsAttempts) {
  // More parts than can be on the wire at once, so some are read after the change.
  const std::string content = pattern(8 * kChunk, 5);
  auto task = make_task({{"live.bin", content}});
  const auto path = dir_ / "source" / "live.bin";
  // The hook runs on the threads that send the parts too.
  std::atomic<int> attempts = 0;
  std::atomic<bool> changed = false;
  events_.on_emit([&, task = task.get()](std::string_view, const Json&) {
    const auto [status, parts] = task->with_state([](const BackupState& s) {
      return std::pair(s.files[0].status.kind, s.files[0].parts_done.size());
    });
    if (status == Kind::encrypting) ++attempts;
    if (status == Kind::uploading && parts >= 1 && !changed.exchange(true)) {
      // Same size, other bytes, a later modification time.
      const auto modified = std::filesystem::last_write_time(path);
      write_text(path, pattern(content.size(), 6));
      std::filesystem::last_write_time(path, modified + std::chrono::seconds(5));
    }
  });
  run(task);

  // The later attempts meet the changed content at their first source check.
  EXPECT_EQ(attempts, 3);
  const BackupState state = task->with_state([](const BackupState& s) { return s; });
  EXPECT_EQ(state.files[0].status, FileUploadStatus::failed("源文件内容已变化，请重新创建备份"));
  // Only the first attempt sent parts: part 1, and those already read when the file changed, each
  // once.
  auto parts = parts_put(state.files[0].oss_key);
  std::ranges::sort(parts);
  ASSERT_FALSE(parts.empty());
  EXPECT_EQ(parts.front(), 1u);
  EXPECT_EQ(std::ranges::adjacent_find(parts), parts.end());
  EXPECT_FALSE(storage().object(state.files[0].oss_key).has_value());
  EXPECT_EQ(events_.last("backup-complete")["error"],
            "1 个文件上传失败：live.bin（源文件内容已变化，请重新创建备份）");
  ASSERT_EQ(notifier_.shown().size(), 1u);
  EXPECT_EQ(notifier_.shown()[0].first, "备份失败");
  EXPECT_TRUE(state_file_exists());
}

// A source that went away after the scan fails alone; the files after it are still sent.
// A file of one large part is read the second time and checksummed while its part goes out.
TEST_F(BackupEngine, AOnePartFileIsCheckedBesideItsPart) {
  const std::string content = pattern((1 << 20) + 5, 7);
  // The failed run first: the one that completes leaves its object at the same key.
  for (const bool change : {true, false}) {
    SCOPED_TRACE(change ? "changed after its part" : "unchanged");
    auto task = make_task({{"one.bin", content}}, 2 << 20);
    const auto path = dir_ / "source" / "one.bin";
    std::atomic<bool> changed = false;
    events_.on_emit([&, task = task.get()](std::string_view, const Json&) {
      const auto parts =
          task->with_state([](const BackupState& s) { return s.files[0].parts_done.size(); });
      if (change && parts == 1 && !changed.exchange(true)) {
        const auto modified = std::filesystem::last_write_time(path);
        write_text(path, pattern(content.size(), 8));
        std::filesystem::last_write_time(path, modified + std::chrono::seconds(5));
      }
    });
    run(task);
    events_.on_emit({});
    const BackupState state = task->with_state([](const BackupState& s) { return s; });
    ASSERT_EQ(state.files[0].parts_total, 1u);
    if (change) {
      EXPECT_EQ(state.files[0].status,
                FileUploadStatus::failed("源文件内容已变化，请重新创建备份"));
      EXPECT_FALSE(storage().object(state.files[0].oss_key).has_value());
    } else {
      EXPECT_EQ(state.files[0].status, FileUploadStatus::completed());
      expect_stored_stream(state.files[0], content);
    }
  }
}

// A file changed after its first check fails at its check before completion, and so at every
// attempt after it, while the files in flight beside it are sent; an object of content that
// does not match the check is never completed.
TEST_F(BackupEngine, AFileChangedAfterItsFirstCheckFailsAloneInTheWindow) {
  const std::size_t size = 200 << 10;
  const std::vector<SourceSpec> sources = {
      {"a.bin", pattern(size, 1)}, {"b.bin", pattern(size, 2)}, {"c.bin", pattern(size, 3)}};
  auto task = make_task(sources, 1 << 20);
  const auto path = dir_ / "source" / "b.bin";
  std::atomic<bool> changed = false;
  events_.on_emit([&, task = task.get()](std::string_view, const Json&) {
    const bool checked = task->with_state(
        [](const BackupState& s) { return s.files[1].status.is(Kind::uploading); });
    if (checked && !changed.exchange(true)) {
      const auto modified = std::filesystem::last_write_time(path);
      write_text(path, pattern(size, 9));
      std::filesystem::last_write_time(path, modified + std::chrono::seconds(5));
    }
  });
  run(task);
  events_.on_emit({});

  ASSERT_TRUE(changed);
  EXPECT_EQ(events_.last("backup-complete")["error"],
            "1 个文件上传失败：b.bin（源文件内容已变化，请重新创建备份）");
  const BackupState state = task->with_state([](const BackupState& s) { return s; });
  expect_stored_stream(state.files[0], sources[0].content);
  EXPECT_EQ(state.files[1].status, FileUploadStatus::failed("源文件内容已变化，请重新创建备份"));
  EXPECT_FALSE(storage().object(state.files[1].oss_key).has_value());
  expect_stored_stream(state.files[2], sources[2].content);
}

TEST_F(BackupEngine, SourceGoneAfterTheScanFailsOnlyThatFile) {
  auto task = make_task({{"gone.txt", "soon gone"}, {"kept.txt", "kept"}});
  std::filesystem::remove(dir_ / "source" / "gone.txt");
  run(task);

  const BackupState state = task->with_state([](const BackupState& s) { return s; });
  ASSERT_EQ(state.files[0].status.kind, FileUploadStatus::Kind::failed);
  EXPECT_TRUE(state.files[0].status.message.starts_with("源文件正在写入或无法读取: "))
      << state.files[0].status.message;
  expect_stored_stream(state.files[1], "kept");
  EXPECT_TRUE(events_.last("backup-complete")["error"].get<std::string>().starts_with(
      "1 个文件上传失败：gone.txt（源文件正在写入或无法读取: "));
  EXPECT_TRUE(state_file_exists());
}

// One name that is not UTF-8 fails that file alone, before anything of it is sent; the others
// are backed up and every save of the state goes through.
TEST_F(BackupEngine, ANameThatIsNotUtf8FailsOnlyItsFile) {
  auto task =
      make_task({{"a\xff.txt", "odd name"}, {"gone.txt", "soon gone"}, {"kept.txt", "kept"}});
  std::filesystem::remove(dir_ / "source" / "gone.txt");
  run(task);

  const BackupState state = task->with_state([](const BackupState& s) { return s; });
  const std::string reason =
      "文件名不是有效的 UTF-8 编码，无法备份: " + (dir_ / "source" / "a?.txt").string();
  EXPECT_EQ(state.files[0].status, FileUploadStatus::failed(reason));
  EXPECT_TRUE(parts_put(state.files[0].oss_key, std::nullopt).empty());
  EXPECT_TRUE(state.files[1].status.is(Kind::failed));
  expect_stored_stream(state.files[2], "kept");
  const std::string error = events_.last("backup-complete")["error"].get<std::string>();
  EXPECT_TRUE(error.starts_with("2 个文件上传失败：a?.txt（" + reason + "）；gone.txt（")) << error;
  const auto saved = saved_state();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, state);
}

// A task whose record names another master key than the task's own sends nothing more: no part
// of one object is ever sealed under a second key.
TEST_F(BackupEngine, ATaskUnderAnotherKeyThanItsRecordSendsNothing) {
  // More parts than can be on the wire at once, so the expiry always stops the file midway.
  auto task = make_task({{"b.bin", pattern(8 * kChunk, 8)}});
  events_.on_emit([&, task = task.get()](std::string_view, const Json&) {
    if (task->with_state([](const BackupState& s) { return !s.files[0].parts_done.empty(); })) {
      (void)storage().set_faults({{"expired_token", true}});
    }
  });
  run(task);
  events_.on_emit({});
  ASSERT_TRUE(storage().set_faults(Json::object()).has_value());
  storage().clear_requests();

  master_key_ = SecretBytes(std::vector<std::uint8_t>(32, 0x42));
  auto resumed = resume_task();
  ASSERT_NE(resumed, nullptr);
  run(resumed, true);
  const BackupState state = resumed->with_state([](const BackupState& s) { return s; });
  EXPECT_EQ(state.files[0].status,
            FileUploadStatus::failed("主密钥已更换，无法续传用原密钥加密的备份，请重新创建备份"));
  EXPECT_TRUE(parts_put(state.files[0].oss_key, std::nullopt).empty());
  EXPECT_FALSE(storage().object(state.files[0].oss_key).has_value());
}

// Files are in flight together; one that ends before an earlier one is recorded at once, for a
// resume, and counted for the page only once the earlier ones are done.
TEST_F(BackupEngine, ALaterFileFinishingFirstIsShownInFileOrder) {
  const std::vector<SourceSpec> sources = {
      {"a.txt", "held back"}, {"b.txt", "second"}, {"c.bin", pattern(3 * kChunk, 12)}};
  auto task = make_task(sources);
  const auto keys = task->with_state([](const BackupState& s) {
    std::vector<std::string> out;
    for (const auto& file : s.files)
      out.push_back(file.oss_key);
    return out;
  });
  ASSERT_TRUE(storage().set_faults({{"path", "/" + keys[0]}, {"hold", true}}).has_value());
  auto running = start(task);
  const bool later_done = wait_for_state(*task, running, [](const BackupState& s) {
    return s.files[1].status.is(Kind::completed) && s.files[2].status.is(Kind::completed);
  });
  ASSERT_TRUE(later_done);

  // While a.txt waits for its part's answer, the page sees it as the current file and counts none.
  for (const Json& progress : events_.all("backup-progress")) {
    EXPECT_EQ(progress["files_completed"], 0) << dump_json(progress);
    EXPECT_EQ(progress["completed_bytes"], 0) << dump_json(progress);
  }
  const Json now = progress_to_json(snapshot_progress(*task));
  EXPECT_EQ(now["current_file"], "a.txt");
  EXPECT_EQ(now["files_completed"], 0);
  EXPECT_EQ(now["uploaded_bytes"], sources[1].content.size() + sources[2].content.size());
  // The record holds each file as far as it got, so a crash now sends neither later file again.
  const auto saved = saved_state();
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(saved->files[0].status.is(Kind::uploading));
  EXPECT_TRUE(saved->files[0].upload_id.has_value());
  EXPECT_TRUE(saved->files[0].parts_done.empty());
  EXPECT_EQ(saved->files[1].status, FileUploadStatus::completed());
  EXPECT_EQ(saved->files[2].status, FileUploadStatus::completed());

  ASSERT_TRUE(storage().set_faults(Json::object()).has_value());
  running.wait();
  EXPECT_EQ(events_.last("backup-complete")["success"], true);
  expect_progress_in_file_order(sources);
  // Once a.txt is done the count goes up by each file in turn.
  std::vector<std::uint64_t> counts;
  for (const Json& progress : events_.all("backup-progress")) {
    const auto count = progress["files_completed"].get<std::uint64_t>();
    if (counts.empty() || counts.back() != count) counts.push_back(count);
  }
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  const BackupState state = task->with_state([](const BackupState& s) { return s; });
  for (std::size_t i = 0; i < sources.size(); ++i)
    expect_stored_stream(state.files[i], sources[i].content);
}

// A kill while several files are partly sent: what the record file holds at that moment is what
// a restart finds, and the resume sends none of the recorded parts again.
TEST_F(BackupEngine, AKillWithSeveralFilesInFlightResumesWithoutResendingARecordedPart) {
  const std::vector<SourceSpec> sources = {{"a.bin", pattern(8 * kChunk + 1, 21)},
                                           {"b.bin", pattern(8 * kChunk + 2, 22)},
                                           {"c.bin", pattern(8 * kChunk + 3, 23)}};
  auto task = make_task(sources);
  const std::filesystem::path killed = dir_ / "state-at-the-kill";
  std::atomic<bool> taken = false;
  // At the moment two files have parts recorded and parts still to send, the record files are
  // copied as they are, and the run is ended by expired credentials, which leave every upload
  // open.
  events_.on_emit([&, task = task.get()](std::string_view, const Json&) {
    const bool midway = task->with_state([](const BackupState& s) {
      return std::ranges::count_if(s.files, [](const FileUploadState& f) {
               return !f.parts_done.empty() && f.parts_done.size() < 9;
             }) >= 2;
    });
    if (!midway || taken.exchange(true)) return;
    std::filesystem::create_directories(killed);
    for (const char* ending : {".json", ".journal"}) {
      const auto name = task_id_ + ending;
      std::error_code absent;
      std::filesystem::copy_file(state_folder() / name, killed / name, absent);
    }
    (void)storage().set_faults({{"expired_token", true}});
  });
  run(task);
  events_.on_emit({});
  ASSERT_TRUE(taken);
  ASSERT_TRUE(storage().set_faults(Json::object()).has_value());

  std::filesystem::remove_all(state_folder());
  std::filesystem::copy(killed, state_folder());
  const auto at_kill = saved_state();
  ASSERT_TRUE(at_kill.has_value());
  EXPECT_GE(std::ranges::count_if(at_kill->files,
                                  [](const FileUploadState& f) { return !f.parts_done.empty(); }),
            2);
  expect_resume_sends_no_recorded_part(*at_kill, sources);
}

// A cancel while several files have their uploads open aborts every one of them.
TEST_F(BackupEngine, ACancelWithSeveralUploadsOpenAbortsThemAll) {
  const std::vector<SourceSpec> sources = {
      {"a.bin", pattern(3 * kChunk, 31)}, {"b.bin", pattern(3 * kChunk, 32)}, {"c.txt", "small"}};
  auto task = make_task(sources);
  // No part is answered, so every file stays open until the cancel.
  auto running = start_with_every_upload_open(task);
  ASSERT_TRUE(running.has_value());
  const auto ids = task->with_state([](const BackupState& s) {
    std::vector<std::string> out;
    for (const auto& file : s.files)
      out.push_back(*file.upload_id);
    return out;
  });
  task->request_cancel();
  running->wait();
  ASSERT_TRUE(storage().set_faults(Json::object()).has_value());

  EXPECT_EQ(events_.outcome_names(), std::vector<std::string>{"backup-complete"});
  EXPECT_EQ(events_.last("backup-complete")["error"], "备份已取消");
  EXPECT_FALSE(state_file_exists());
  const auto open = storage().open_uploads();
  // Once each, though every file in flight met the cancel.
  std::map<std::string, int> aborts;
  for (const Json& body : answered_upload_requests("abort"))
    ++aborts[body.value("uploadId", "")];
  for (const std::string& id : ids) {
    EXPECT_EQ(std::ranges::count(open, id), 0) << id;
    EXPECT_EQ(aborts[id], 1) << id;
  }
}

// Expired credentials while several files are on the wire stop the run; each keeps its upload
// and its recorded parts, and the resume carries every one of them on.
TEST_F(BackupEngine, ExpiredCredentialsWithSeveralUploadsOpenKeepEachForTheResume) {
  const std::vector<SourceSpec> sources = {{"a.bin", pattern(8 * kChunk, 41)},
                                           {"b.bin", pattern(8 * kChunk, 42)},
                                           {"c.bin", pattern(8 * kChunk, 43)}};
  auto task = make_task(sources);
  auto running = start_with_every_upload_open(task);
  ASSERT_TRUE(running.has_value());
  // The parts held so far meet the expiry, and so does every later request.
  ASSERT_TRUE(storage().set_faults({{"expired_token", true}}).has_value());
  running->wait();

  EXPECT_EQ(events_.outcome_names(), std::vector<std::string>{"backup-sts-expired"});
  EXPECT_TRUE(
      events_.last("backup-sts-expired")["error"].get<std::string>().starts_with("STS_EXPIRED:"));
  const auto saved = saved_state();
  ASSERT_TRUE(saved.has_value());
  const auto open = storage().open_uploads();
  for (const FileUploadState& file : saved->files) {
    SCOPED_TRACE(file.relative_path);
    EXPECT_FALSE(file.status.is(Kind::failed));
    EXPECT_FALSE(file.status.is(Kind::completed));
    ASSERT_TRUE(file.upload_id.has_value());
    EXPECT_EQ(std::ranges::count(open, *file.upload_id), 1);
  }

  ASSERT_TRUE(storage().set_faults(Json::object()).has_value());
  expect_resume_sends_no_recorded_part(*saved, sources);
}

TEST_F(BackupEngine, QuitEndsTheRunWithoutAReportAndKeepsTheState) {
  auto task = make_task({{"big.bin", pattern(8 * kChunk, 7)}});
  std::promise<void> first_part;
  std::atomic<bool> signalled{false};
  events_.on_emit([&, task = task.get()](std::string_view, const Json&) {
    const bool first_part_done =
        task->with_state([](const BackupState& s) { return !s.files[0].parts_done.empty(); });
    if (!first_part_done || signalled.exchange(true)) return;
    first_part.set_value();
    // Holds the second part back until the quit has begun.
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait(lock, runtime_.stop_token(), [] { return false; });
  });
  ASSERT_TRUE(runtime_.spawn("file backup", [&, task](std::stop_token stop) {
    run_backup_task(*app_, task_id_, task, store_, false, stop);
    if (!signalled.exchange(true)) first_part.set_value();
  }));
  first_part.get_future().wait();
  runtime_.shutdown();

  EXPECT_EQ(events_.outcome_names(), std::vector<std::string>{});
  EXPECT_TRUE(notifier_.shown().empty());
  const auto saved = saved_state();
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(saved->files[0].status.is(Kind::uploading));
  EXPECT_TRUE(saved->files[0].upload_id.has_value());
  // The parts on the wire beside the held one may have been recorded too; the file was not
  // completed.
  EXPECT_GE(saved->files[0].parts_done.size(), 1u);
  EXPECT_EQ(store_->find(task_id_), nullptr);
}

}  // namespace
}  // namespace veltrin
