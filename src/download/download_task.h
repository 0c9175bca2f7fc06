#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "download/download_state_saver.h"
#include "oss/oss_client.h"
#include "util/atomic_file.h"
#include "util/json.h"
#include "util/secret_bytes.h"
#include "util/task_map.h"

namespace veltrin {

// One requested file or folder; a folder's key ends with "/". A size of 0 is asked of the
// storage.
struct DownloadFileItem {
  std::string backup_id;
  std::string file_name;
  std::string oss_key;
  std::uint64_t file_size = 0;
  // The size is the object's as the storage gave it (listing or HEAD), not the page's word.
  bool size_from_storage = false;
};

struct DownloadStatus {
  enum class Kind { pending, downloading, decrypting, completed, failed };
  Kind kind = Kind::pending;
  std::string error;  // for failed

  static DownloadStatus failed(std::string error) { return {Kind::failed, std::move(error)}; }
};
// "Pending", ... or {"Failed": text}.
Json to_json(const DownloadStatus& status);

struct DownloadFileState {
  std::string backup_id;
  std::string file_name;
  std::string oss_key;
  std::uint64_t file_size = 0;
  std::string dest_path;
  DownloadStatus status;
  std::uint64_t downloaded_bytes = 0;  // encrypted bytes fetched
  bool size_from_storage = false;      // not in the record: see DownloadFileItem
};

struct DownloadTask {
  std::string task_id;
  std::string save_dir;
  std::vector<DownloadFileState> files;
  std::uint64_t total_bytes = 0;
  std::uint64_t completed_bytes = 0;
  // Kept by set_download_status as the files go by, so that a progress snapshot, taken twice per
  // file, never looks at every file of the task.
  std::size_t completed_files = 0;
  std::optional<std::size_t> active_file;
};
Json to_json(const DownloadTask& task);
// One file's entry of the record, and the record without them (an empty "files" list).
Json to_json(const DownloadFileState& file);
Json record_frame(const DownloadTask& task);

// The only way a file's status changes: keeps the task's count of completed files and the file it
// is at.
void set_download_status(DownloadTask& task, std::size_t index, DownloadStatus status);

// The target folder joined with a name that may hold "/" separators.
std::string join_dest_path(const std::string& save_dir, const std::string& file_name);
std::vector<DownloadFileState> file_states_from_items(std::vector<DownloadFileItem> items,
                                                      const std::string& save_dir);
std::size_t count_completed_downloads(const DownloadTask& task);

// One download task, shared by its store entry and its worker: the storage client, the folder of
// its state file, the task record behind its own lock, the cancel flag and a copy of the master
// key, wiped when the job goes.
class DownloadJob {
 public:
  DownloadJob(std::shared_ptr<const OssClient> client, std::filesystem::path state_folder,
              DownloadTask task, SecretBytes master_key)
      : client_(std::move(client)),
        state_folder_(std::move(state_folder)),
        task_(std::move(task)),
        master_key_(std::move(master_key)),
        file_mode_(usual_file_mode()),
        saver_(state_folder_) {}
  DownloadJob(const DownloadJob&) = delete;
  DownloadJob& operator=(const DownloadJob&) = delete;

  const OssClient& client() const { return *client_; }
  const std::filesystem::path& state_folder() const { return state_folder_; }
  const SecretBytes& master_key() const { return master_key_; }
  // The mode a restored file gets, read once for the task rather than for each of its files.
  mode_t file_mode() const { return file_mode_; }
  // Only under the task's lock, from inside with_task.
  DownloadStateSaver& saver() const { return saver_; }

  // Runs `f` on the task record under the task's lock: short updates and state-file saves only.
  template <typename F>
  decltype(auto) with_task(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(task_);
  }
  template <typename F>
  decltype(auto) with_task(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(std::as_const(task_));
  }

  bool is_cancelled() const { return cancelled_.load(); }
  void request_cancel() { cancelled_.exchange(true); }

 private:
  std::shared_ptr<const OssClient> client_;
  std::filesystem::path state_folder_;
  mutable std::mutex mutex_;
  DownloadTask task_;
  SecretBytes master_key_;
  mode_t file_mode_;
  std::atomic<bool> cancelled_{false};
  mutable DownloadStateSaver saver_;
};

std::shared_ptr<DownloadJob> new_download_job(
    std::string task_id, std::shared_ptr<const OssClient> client, SecretBytes master_key,
    std::filesystem::path state_folder, std::string save_dir, std::vector<DownloadFileItem> items);

struct DownloadProgress {
  std::string task_id;
  std::uint64_t files_total = 0;
  std::uint64_t files_completed = 0;
  std::string current_file;
  double current_file_progress = 0;
  double overall_progress = 0;
  std::uint64_t completed_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::string status;
};
Json to_json(const DownloadProgress& progress);
DownloadProgress download_progress_snapshot(const DownloadJob& job);

// The running downloads by task id.
class DownloadTaskStore : public TaskMap<DownloadJob> {};

}  // namespace veltrin
