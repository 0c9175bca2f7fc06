/*
 * Turns the items of a request into a download task, keeps that task's counters in step with its
 * files, and gives the task and its progress as JSON. new_download_job builds the whole record
 * before the job shares it, so no lock is needed until then. After that, set_download_status moves
 * the count and the active file along with each status, and download_progress_snapshot reads them
 * under the task's lock.
 */
#include "download/download_task.h"

#include <string_view>

#include "util/percent.h"

namespace veltrin {
namespace {

// The failed kind leaves the switch for the last return, which also gives a value to a kind that
// has no case. The status's to_json deals with failed before calling this, because that kind
// carries its error text.
std::string_view status_name(DownloadStatus::Kind kind) {
  switch (kind) {
    case DownloadStatus::Kind::pending:
      return "Pending";
    case DownloadStatus::Kind::downloading:
      return "Downloading";
    case DownloadStatus::Kind::decrypting:
      return "Decrypting";
    case DownloadStatus::Kind::completed:
      return "Completed";
    case DownloadStatus::Kind::failed:
      break;
  }
  return "Failed";
}

}  // namespace

Json to_json(const DownloadStatus& status) {
  if (status.kind == DownloadStatus::Kind::failed) return Json{{"Failed", status.error}};
  return Json(status_name(status.kind));
}

Json to_json(const DownloadFileState& f) {
  return Json{{"backup_id", f.backup_id},
              {"file_name", f.file_name},
              {"oss_key", f.oss_key},
              {"file_size", f.file_size},
              {"dest_path", f.dest_path},
              {"status", to_json(f.status)},
              {"downloaded_bytes", f.downloaded_bytes}};
}

// The completed count and the active file stay out of the record; the statuses in "files" already
// show both.
Json record_frame(const DownloadTask& task) {
  return Json{{"task_id", task.task_id},
              {"save_dir", task.save_dir},
              {"files", Json::array()},
              {"total_bytes", task.total_bytes},
              {"completed_bytes", task.completed_bytes}};
}

Json to_json(const DownloadTask& task) {
  Json out = record_frame(task);
  Json& files = out["files"];
  for (const auto& f : task.files)
    files.push_back(to_json(f));
  return out;
}

// "/data" and "/data/" both give "/data/a/b" for the name "a/b". An empty folder leaves the name
// as it is, not turned into "/a/b".
std::string join_dest_path(const std::string& save_dir, const std::string& file_name) {
  if (save_dir.empty()) return file_name;
  if (save_dir.ends_with('/')) return save_dir + file_name;
  return save_dir + "/" + file_name;
}

// The items are taken apart, not copied: a folder backup can hold 100,000 files.
std::vector<DownloadFileState> file_states_from_items(std::vector<DownloadFileItem> items,
                                                      const std::string& save_dir) {
  std::vector<DownloadFileState> states;
  states.reserve(items.size());
  for (auto& item : items) {
    // Joined before the item's name is moved out below; afterwards the name could no longer be
    // relied on.
    std::string dest_path = join_dest_path(save_dir, item.file_name);
    // The values go by position, so they must follow the field order of DownloadFileState. The 0
    // is downloaded_bytes, and the empty status is pending.
    states.push_back(DownloadFileState{
        std::move(item.backup_id), std::move(item.file_name), std::move(item.oss_key),
        item.file_size, std::move(dest_path), DownloadStatus{}, 0, item.size_from_storage});
  }
  return states;
}

// The caller holds the task's lock and gives an index inside task.files; it is not checked here.
void set_download_status(DownloadTask& task, std::size_t index, DownloadStatus status) {
  using Kind = DownloadStatus::Kind;
  DownloadStatus& current = task.files[index].status;
  // The old status leaves the count before the new one enters, so setting completed twice changes
  // nothing: 3 goes to 2 and back to 3. Completed to failed leaves 2.
  if (current.kind == Kind::completed) --task.completed_files;
  if (status.kind == Kind::completed) ++task.completed_files;
  // A file that ends clears the active slot only if it still holds it: file 4 completing while
  // file 5 is active leaves 5 in place.
  if (status.kind == Kind::downloading || status.kind == Kind::decrypting) {
    task.active_file = index;
  } else if (task.active_file == index) {
    task.active_file.reset();
  }
  current = std::move(status);
}

std::size_t count_completed_downloads(const DownloadTask& task) {
  return task.completed_files;
}

std::shared_ptr<DownloadJob> new_download_job(
    std::string task_id, std::shared_ptr<const OssClient> client, SecretBytes master_key,
    std::filesystem::path state_folder, std::string save_dir, std::vector<DownloadFileItem> items) {
  DownloadTask task;
  task.task_id = std::move(task_id);
  // Summed while the items are still here, since the next step moves them away. An item with size
  // 0 adds nothing to the total.
  for (const auto& item : items)
    task.total_bytes += item.file_size;
  task.files = file_states_from_items(std::move(items), save_dir);
  task.save_dir = std::move(save_dir);
  return std::make_shared<DownloadJob>(std::move(client), std::move(state_folder), std::move(task),
                                       std::move(master_key));
}

Json to_json(const DownloadProgress& p) {
  return Json{{"task_id", p.task_id},
              {"files_total", p.files_total},
              {"files_completed", p.files_completed},
              {"current_file", p.current_file},
              {"current_file_progress", p.current_file_progress},
              {"overall_progress", p.overall_progress},
              {"completed_bytes", p.completed_bytes},
              {"total_bytes", p.total_bytes},
              {"status", p.status}};
}

DownloadProgress download_progress_snapshot(const DownloadJob& job) {
  // The cancel flag is atomic and not under the task's lock, so a cancel that comes after this
  // read shows in the next snapshot.
  const bool cancelled = job.is_cancelled();
  return job.with_task([&](const DownloadTask& task) {
    DownloadProgress p;
    p.task_id = task.task_id;
    p.files_total = task.files.size();
    p.files_completed = count_completed_downloads(task);
    if (task.active_file) {
      const DownloadFileState& f = task.files[*task.active_file];
      p.current_file = f.file_name;
      // While the file is decrypting its name is still given, but its own progress stays at 0.
      if (f.status.kind == DownloadStatus::Kind::downloading) {
        p.current_file_progress = percent(f.downloaded_bytes, f.file_size);
      }
    }
    p.overall_progress = percent(task.completed_bytes, task.total_bytes);
    p.completed_bytes = task.completed_bytes;
    p.total_bytes = task.total_bytes;
    // Cancelled wins even when every file is completed. A task without files is completed at once,
    // as 0 equals 0; with 2 of 3 completed it is "downloading", whatever the third one's status.
    p.status = cancelled                            ? "cancelled"
               : p.files_completed == p.files_total ? "completed"
                                                    : "downloading";
    return p;
  });
}

}  // namespace veltrin
