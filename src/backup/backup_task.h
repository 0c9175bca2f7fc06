#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/task_map.h"
#include "backup/backup_state.h"
#include "oss/oss_client.h"
#include "util/secret_bytes.h"

namespace veltrin {

// One running file backup: its storage client, the folder of its state file, its state behind
// its own lock, its cancel flag and its copy of the master key.
class BackupTask {
 public:
  // `cancel_flag` is made before the task when the storage client's stop check must see it;
  // without one the task makes its own.
  BackupTask(std::shared_ptr<const OssClient> client, std::filesystem::path state_folder,
             BackupState state, SecretBytes master_key,
             std::shared_ptr<std::atomic<bool>> cancel_flag = nullptr)
      : client_(std::move(client)),
        state_folder_(std::move(state_folder)),
        state_(std::move(state)),
        master_key_(std::move(master_key)),
        cancelled_(cancel_flag ? std::move(cancel_flag)
                               : std::make_shared<std::atomic<bool>>(false)) {}
  BackupTask(const BackupTask&) = delete;
  BackupTask& operator=(const BackupTask&) = delete;

  const OssClient& client() const { return *client_; }
  const std::filesystem::path& state_folder() const { return state_folder_; }
  const SecretBytes& master_key() const { return master_key_; }

  // Runs `f` on the state under the task's lock; keep it short (no network, no waits). Saves
  // of the state file happen inside, so a file always holds one consistent moment.
  template <typename F>
  decltype(auto) with_state(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(state_);
  }
  template <typename F>
  decltype(auto) with_state(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(std::as_const(state_));
  }

  bool is_cancelled() const { return cancelled_->load(); }
  void request_cancel() { cancelled_->store(true); }
  // Shared with the storage client's stop check, so a cancel also stops a transfer in flight.
  std::shared_ptr<std::atomic<bool>> cancel_flag() const { return cancelled_; }

 private:
  std::shared_ptr<const OssClient> client_;
  std::filesystem::path state_folder_;
  mutable std::mutex mutex_;
  BackupState state_;
  SecretBytes master_key_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

// The running file backups by task id.
class BackupTaskStore : public TaskMap<BackupTask> {};

}  // namespace veltrin
