#include "download/download.h"

#include <fmt/format.h>

#include <exception>

#include "download/download_file.h"
#include "download/download_state.h"
#include "download/restore_ahead.h"
#include "util/logging.h"

namespace veltrin {
namespace {

const log::Logger kLog{"veltrin_lib::download::download"};

void record_failure(DownloadJob& job, std::size_t index, const std::string& error) {
  job.with_task([&](DownloadTask& task) {
    set_download_status(task, index, DownloadStatus::failed(error));
    job.saver().save(task);
    kLog.error("file download failed", {{"file_idx", std::to_string(index)}, {"error", error}});
  });
}

// The task's error, if any, once every file had its turn.
std::optional<std::string> outcome(DownloadJob& job) {
  return job.with_task([&](const DownloadTask& task) -> std::optional<std::string> {
    std::size_t failed = 0;
    for (const auto& f : task.files) {
      if (f.status.kind == DownloadStatus::Kind::failed) ++failed;
    }
    if (failed > 0) {
      // Kept for people to read, so it must show the end.
      job.saver().save(task, true);
      return fmt::format("{} 个文件下载失败", failed);
    }
    if (auto removed = remove_download_state(job.state_folder(), task.task_id); !removed) {
      return removed.error();
    }
    return std::nullopt;
  });
}

// A file's failure never ends the task, whatever form it takes.
std::expected<void, std::string> fetch_one(DownloadJob& job, EventSink& events, std::size_t index,
                                           StaleTemporaries& stale, const AheadRestore* ahead) {
  try {
    return download_file(job, events, index, stale, ahead);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("文件下载失败: {}", e.what()));
  }
}

}  // namespace

void run_download_task(EventSink& events, const std::string& task_id,
                       std::shared_ptr<DownloadJob> job, std::shared_ptr<DownloadTaskStore> store,
                       std::stop_token stop) {
  const std::size_t count = job->with_task([](const DownloadTask& t) { return t.files.size(); });
  StaleTemporaries stale(task_id,
                         [store](std::string_view id) { return store->find(id) != nullptr; });
  RestoreAhead ahead(*job, stale);
  std::optional<std::string> error;
  for (std::size_t i = 0; i < count; ++i) {
    if (job->is_cancelled()) {
      error = "下载已取消";
      break;
    }
    const bool done = job->with_task([i](const DownloadTask& t) {
      return t.files[i].status.kind == DownloadStatus::Kind::completed;
    });
    if (done) continue;
    auto r = fetch_one(*job, events, i, stale, ahead.reach(i));
    ahead.done(i);
    if (!r) record_failure(*job, i, r.error());
    // At quit the transfers are cut off: what is left of the task stays as last saved.
    if (stop.stop_requested()) return;
  }
  // Nothing the task did not reach stays behind.
  ahead.abandon();
  if (error) {
    // A cancelled task's record stays for people to read, so it must show where it stopped.
    job->with_task([&](const DownloadTask& task) { job->saver().save(task, true); });
  } else {
    error = outcome(*job);
  }
  Json payload{{"taskId", task_id}, {"success", !error.has_value()}};
  if (error) payload["error"] = *error;
  events.emit("download-complete", payload);
  store->remove_if_same(task_id, job.get());
}

}  // namespace veltrin
