/*
 * Checks how the state of a backup task becomes progress figures, JSON fields and failure texts.
 * The snapshot tests build files with file(), join them with state_of() and hand the result to a
 * task that is never run, so the numbers come from the given state alone. The failure and upload
 * tests pass states or plain file lists straight to the functions under test. Expected texts are
 * compared word for word, so a change of wording or punctuation breaks them.
 */
#include "backup/progress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace veltrin {
namespace {

constexpr std::uint64_t kMiB = 1ull << 20;

// Parts are numbered from 1 and their tags keep the double quotes inside the string. Nothing ties
// parts_done to parts_total: a case may pass 3 done of 2 planned to reach the capping code.
FileUploadState file(std::string path, FileUploadStatus status, std::uint64_t size = 0,
                     std::uint32_t parts_total = 0, std::uint32_t parts_done = 0) {
  FileUploadState f;
  f.relative_path = std::move(path);
  f.status = std::move(status);
  f.original_size = size;
  f.parts_total = parts_total;
  for (std::uint32_t n = 1; n <= parts_done; ++n)
    f.parts_done[n] = "\"e" + std::to_string(n) + "\"";
  return f;
}

// The totals are passed in and not summed from the files, so a case can make them disagree, for
// example a 100-byte file in a task of 50 bytes. The braces fill BackupState by position, so a new
// or moved field there must be matched here.
BackupState state_of(std::vector<FileUploadState> files, std::uint64_t total,
                     std::uint64_t uploaded) {
  return BackupState{"t-1", "n", std::nullopt, std::move(files), total, uploaded, "", {}};
}

// Takes the state by value because the task consumes it; callers that pass an lvalue keep their
// own copy intact. Cancelling happens before the reading, so the snapshot already sees it.
BackupProgress snapshot(BackupState state, bool cancelled = false) {
  StsInput sts;
  BackupTask task(std::make_shared<const OssClient>(OssClient::create(sts)), "/s", std::move(state),
                  SecretBytes());
  if (cancelled) task.request_cancel();
  return snapshot_progress(task);
}

// The part estimate is 209715200 * 5 / 13 = 80659692 whole bytes, and with the 104857600 bytes of
// a.bin that gives 185517292. The overall percentage comes from this truncated sum, which is why
// it ends in ...8876 and not in ...8974. parts_total adds up both files, 7 + 13, while
// completed_bytes leaves the estimate out.
TEST(BackupProgressSnapshot, TwoFileExampleToTheByte) {
  const auto p =
      snapshot(state_of({file("a.bin", FileUploadStatus::completed(), 100 * kMiB, 7, 7),
                         file("b.bin", FileUploadStatus::uploading(), 200 * kMiB, 13, 5)},
                        300 * kMiB, 100 * kMiB));
  EXPECT_EQ(dump_json(progress_to_json(p)),
            R"({"task_id":"t-1","files_total":2,"files_completed":1,"current_file":"b.bin",)"
            R"("current_file_progress":38.46153846153847,"overall_progress":58.974358876546226,)"
            R"("uploaded_bytes":185517292,"total_bytes":314572800,"parts_total":20,)"
            R"("status":"uploading","attempt_error":"","service_unreachable":false,)"
            R"("completed_bytes":104857600})");
}

// A failed attempt shows until one goes through, with whether the services answered at all.
TEST(BackupProgressSnapshot, CarriesTheLatestFailedAttempt) {
  // The task is built here and not through snapshot() because the same task has to be read twice,
  // with its failure changed in between.
  StsInput sts;
  BackupTask task(std::make_shared<const OssClient>(OssClient::create(sts)), "/s",
                  state_of({file("a.bin", FileUploadStatus::uploading(), 10, 1)}, 10, 0),
                  SecretBytes());
  task.with_state([&](const BackupState&) {
    task.attempt_failure() = AttemptFailure{"初始化分片上传失败: HTTP request failed: x", true};
  });
  const Json shown = progress_to_json(snapshot_progress(task));
  EXPECT_EQ(shown["attempt_error"], "初始化分片上传失败: HTTP request failed: x");
  EXPECT_EQ(shown["service_unreachable"], true);
  // A failed attempt does not alter the status: the file is still uploading and may yet go
  // through.
  EXPECT_EQ(shown["status"], "uploading");
  task.with_state([&](const BackupState&) { task.attempt_failure().reset(); });
  EXPECT_EQ(progress_to_json(snapshot_progress(task))["attempt_error"], "");
}

// 52 of 324 files are completed, which leaves 324 - 52 = 272 waiting. The cause is appended
// unchanged at the end.
TEST(BackupProgressFailures, AnUnreachableStopSaysWhatWentUpAndWhatWaits) {
  std::vector<FileUploadState> files(324, file("f", FileUploadStatus::pending()));
  for (std::size_t i = 0; i < 52; ++i)
    files[i].status = FileUploadStatus::completed();
  EXPECT_EQ(summarize_unreachable_stop(state_of(std::move(files), 0, 0),
                                       "初始化分片上传失败: HTTP request failed: refused"),
            "无法连接备份服务或存储服务，备份已中止（已上传 52/324 个文件）。未上传的 272 "
            "个文件将在下次备份或自动重试时继续上传，请检查网络连接。错误：初始化分片上传失败: "
            "HTTP request failed: refused");
}

// What waits is what a retry sends: a file that failed for good (a name that is not UTF-8, a key
// longer than the storage takes) is never sent again.
TEST(BackupProgressFailures, AnUnreachableStopCountsOnlyTheFilesARetrySends) {
  using S = FileUploadStatus;
  // Both kinds of permanent failure carry unsupported_name, the long path included. A failed file
  // without the flag still counts as waiting.
  const auto for_good = [](std::string path, std::string why) {
    FileUploadState f = file(std::move(path), S::failed(std::move(why)));
    f.unsupported_name = true;
    return f;
  };
  // Pending with a retry mark counts as one waiting file, just as plain pending does.
  FileUploadState marked = file("marked", S::pending());
  marked.retry_failed_upload = true;
  struct Case {
    const char* what;
    std::vector<FileUploadState> files;
    std::string counts;
  };
  // The first number is completed files, the second all files, the third those a retry sends. In
  // the third case the total stays 4 although two files can never go up, so 4 - 1 completed - 2
  // refused = 1 waits; total minus completed would wrongly give 3.
  const std::vector<Case> cases = {
      {"nothing sent",
       {file("a", S::pending()), file("b", S::pending())},
       "0/2 个文件）。未上传的 2"},
      {"midway, failed and marked for retry",
       {file("a", S::completed()), file("b", S::uploading(), 10, 4, 1), file("c", S::failed("x")),
        marked},
       "1/4 个文件）。未上传的 3"},
      {"names not UTF-8 and keys too long",
       {file("a", S::completed()), for_good("b?", "文件名不是有效的 UTF-8 编码，无法备份: /s/b?"),
        for_good("c", "文件路径过长"), file("d", S::pending())},
       "1/4 个文件）。未上传的 1"},
      {"a failed name beside the only file left",
       {for_good("b?", "文件名不是有效的 UTF-8 编码"), file("d", S::encrypting())},
       "0/2 个文件）。未上传的 1"},
  };
  for (const Case& c : cases) {
    const std::string text = summarize_unreachable_stop(state_of(c.files, 0, 0), "e");
    // The searched piece spans both counts, from the opening bracket to the words after the
    // waiting number, so a longer number such as 11 in place of 1 cannot match by accident.
    EXPECT_NE(text.find("（已上传 " + c.counts + " 个文件将在下次备份或自动重试时继续上传"),
              std::string::npos)
        << c.what << ": " << text;
  }
}

// Covers the edges of the estimate: bytes of completed files plus size * parts done / parts total
// for those uploading, capped at the task's total. A zero total or zero planned parts must give 0
// and not divide by zero.
TEST(BackupProgressSnapshot, EstimatesCapsAndStatus) {
  using S = FileUploadStatus;
  struct Case {
    const char* what;
    BackupState state;
    bool cancelled;
    std::string current_file;
    double current_file_progress;
    double overall_progress;
    std::uint64_t uploaded_bytes;
    std::string status;
  };
  // With 2 parts planned and 3 done the file shows 150% while the bytes stop at 100. For "estimate
  // past total", 40 + 100 = 140 is cut to 50. For "saturates" the plain 64-bit sum would wrap to a
  // small number, so it has to stop at the maximum. In "encrypting ahead of uploading" the name
  // comes from b, the first active file, but the 50% comes from c, and 10 + 20 / 2 = 20 of 40
  // bytes. Cancelled wins over completed, and a failed file keeps the status from being completed.
  const std::vector<Case> cases = {
      {"no files", state_of({}, 0, 0), false, "", 0.0, 0.0, 0, "completed"},
      {"no files, cancelled", state_of({}, 0, 0), true, "", 0.0, 0.0, 0, "cancelled"},
      {"one part of four", state_of({file("a", S::uploading(), 1000, 4, 1)}, 1000, 0), false, "a",
       25.0, 25.0, 250, "uploading"},
      {"all done but cancelled", state_of({file("a", S::completed(), 10)}, 10, 10), true, "", 0.0,
       100.0, 10, "cancelled"},
      {"all empty files done",
       state_of({file("a", S::completed()), file("b", S::completed())}, 0, 0), false, "", 0.0, 0.0,
       0, "completed"},
      {"uploading without parts", state_of({file("a", S::uploading(), 100, 0, 0)}, 100, 0), false,
       "a", 0.0, 0.0, 0, "uploading"},
      {"more parts than planned", state_of({file("a", S::uploading(), 100, 2, 3)}, 100, 0), false,
       "a", 150.0, 100.0, 100, "uploading"},
      {"estimate past total", state_of({file("a", S::uploading(), 100, 2, 2)}, 50, 40), false, "a",
       100.0, 100.0, 50, "uploading"},
      {"saturates", state_of({file("a", S::uploading(), ~0ull, 1, 1)}, ~0ull, ~0ull - 1), false,
       "a", 100.0, 100.0, ~0ull, "uploading"},
      {"encrypting ahead of uploading",
       state_of({file("a", S::completed(), 10), file("b", S::encrypting(), 10),
                 file("c", S::uploading(), 20, 2, 1)},
                40, 10),
       false, "b", 50.0, 50.0, 20, "uploading"},
      {"only failures left",
       state_of({file("a", S::completed(), 1), file("b", S::failed("x"), 1)}, 2, 1), false, "", 0.0,
       50.0, 1, "uploading"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const BackupProgress p = snapshot(c.state, c.cancelled);
    EXPECT_EQ(p.files_total, c.state.files.size());
    EXPECT_EQ(p.current_file, c.current_file);
    // Exact comparison of doubles works here because the expected values, such as 25, 50 and 150,
    // have exact binary forms.
    EXPECT_EQ(p.current_file_progress, c.current_file_progress);
    EXPECT_EQ(p.overall_progress, c.overall_progress);
    EXPECT_EQ(p.uploaded_bytes, c.uploaded_bytes);
    EXPECT_EQ(p.total_bytes, c.state.total_bytes);
    EXPECT_EQ(p.status, c.status);
  }
}

// A reader that tells integers from fractions must see a fraction even for whole percentages,
// while counts such as parts_total stay integers.
TEST(BackupProgressJson, PercentagesAlwaysCarryAFraction) {
  BackupProgress p{"t", 0, 0, "", 50.0, 0.0, 0, 0, 0, "completed", "", false, 0};
  const Json j = progress_to_json(p);
  EXPECT_EQ(dump_json(j["current_file_progress"]), "50.0");
  EXPECT_EQ(dump_json(j["overall_progress"]), "0.0");
  EXPECT_EQ(dump_json(j["parts_total"]), "0");

  p.current_file_progress = 100.0 / 3.0;
  p.overall_progress = 100.0;
  EXPECT_EQ(dump_json(progress_to_json(p)["current_file_progress"]), "33.333333333333336");
  EXPECT_EQ(dump_json(progress_to_json(p)["overall_progress"]), "100.0");

  // JSON has no spelling for NaN or infinity, so both must come out as null and leave the document
  // parseable.
  p.current_file_progress = std::numeric_limits<double>::quiet_NaN();
  p.overall_progress = std::numeric_limits<double>::infinity();
  EXPECT_EQ(dump_json(progress_to_json(p)["current_file_progress"]), "null");
  EXPECT_EQ(dump_json(progress_to_json(p)["overall_progress"]), "null");
}

// Names run from f1 to fn, so a summary shows which entries were kept and in what order.
std::vector<FailedFile> failures(std::size_t n) {
  std::vector<FailedFile> out;
  for (std::size_t i = 1; i <= n; ++i)
    out.push_back({"f" + std::to_string(i), "e"});
  return out;
}

// Completed and pending files are skipped, and the failed ones keep the order of the task and
// their own message.
TEST(BackupProgressFailures, CollectsFailedFilesInTaskOrder) {
  const std::vector<FileUploadState> files = {
      file("a.txt", FileUploadStatus::failed("读取文件失败: 拒绝访问")),
      file("ok", FileUploadStatus::completed()), file("p", FileUploadStatus::pending()),
      file("sub/b.doc", FileUploadStatus::failed("备份已取消"))};
  const auto failed = collect_failed_files(files);
  EXPECT_EQ(failed, (std::vector<FailedFile>{{"a.txt", "读取文件失败: 拒绝访问"},
                                             {"sub/b.doc", "备份已取消"}}));
  EXPECT_EQ(summarize_failed_files(failed),
            "2 个文件上传失败：a.txt（读取文件失败: 拒绝访问）；sub/b.doc（备份已取消）");
}

// Eight files are all named with no tail. From nine on, the first eight are named and the rest
// only counted: 11 - 8 = 3.
TEST(BackupProgressFailures, NamesAtMostEightFiles) {
  const std::string eight =
      "f1（e）；f2（e）；f3（e）；f4（e）；f5（e）；f6（e）；f7（e）；f8（e）";
  EXPECT_EQ(summarize_failed_files(failures(1)), "1 个文件上传失败：f1（e）");
  EXPECT_EQ(summarize_failed_files(failures(8)), "8 个文件上传失败：" + eight);
  EXPECT_EQ(summarize_failed_files(failures(9)), "9 个文件上传失败：" + eight + "；另有 1 个文件");
  EXPECT_EQ(summarize_failed_files(failures(11)),
            "11 个文件上传失败：" + eight + "；另有 3 个文件");
}

// Transient is the default, even for an empty message; only known source, encryption and cancel
// texts are final. "读取文件" without "失败" is not enough to match, and an encryption failure is still
// recognised behind a part label.
TEST(BackupProgressFailures, OnlySourceAndCancelFailuresAreFinal) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"读取文件失败: Permission denied", false},
      {"定位文件失败: x", false},
      {"分片 3: 加密文件失败", false},
      {"初始化流式加密失败", false},
      {"备份已取消", false},
      {"HTTP error: connection refused", true},
      {"OSS error 503: ServiceUnavailable", true},
      {"读取文件", true},
      {"", true},
  };
  for (const auto& [message, transient] : cases) {
    EXPECT_EQ(is_transient_upload_error(message), transient) << message;
  }
}

TEST(BackupProgressUploads, OpenUploadsOfUnfinishedFilesAndPartTags) {
  std::vector<FileUploadState> files = {
      file("a", FileUploadStatus::completed()), file("b", FileUploadStatus::failed("x")),
      file("c", FileUploadStatus::uploading(), 10, 3, 2), file("d", FileUploadStatus::pending())};
  // The fourth file gets no upload id, so it has nothing open to collect. The completed one has an
  // id but is left out too, because its upload is finished; failed and uploading files stay in.
  for (std::size_t i = 0; i < 3; ++i) {
    files[i].oss_key = "k/" + files[i].relative_path;
    files[i].upload_id = "u" + std::to_string(i);
  }
  EXPECT_EQ(collect_open_uploads(files), (std::vector<OpenUpload>{{"k/b", "u1"}, {"k/c", "u2"}}));

  EXPECT_EQ(part_etag(files[2], 2), "\"e2\"");
  // A part not sent yet and the number 0, which no part has, both give an empty tag and not an
  // error.
  EXPECT_EQ(part_etag(files[2], 3), "");
  EXPECT_EQ(part_etag(files[2], 0), "");
}

}  // namespace
}  // namespace veltrin
