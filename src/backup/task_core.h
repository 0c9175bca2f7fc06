#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include "oss/oss_client.h"
#include "util/secret_bytes.h"

namespace veltrin {

// What every running backup task holds: its storage client, the folder of its record file, its
// record behind its own lock, its cancel flag and its copy of the master key.
template <typename State>
class TaskCore {
 public:
  // `cancel_flag` is made before the task when the storage client's stop check must see it;
  // without one the task makes its own. The client may be null where nothing is uploaded.
  TaskCore(std::shared_ptr<const OssClient> client, std::filesystem::path state_folder, State state,
           SecretBytes master_key, std::shared_ptr<std::atomic<bool>> cancel_flag = nullptr)
      : client_(std::move(client)),
        state_folder_(std::move(state_folder)),
        state_(std::move(state)),
        master_key_(std::move(master_key)),
        cancelled_(cancel_flag ? std::move(cancel_flag)
                               : std::make_shared<std::atomic<bool>>(false)) {}
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;

  bool has_client() const { return client_ != nullptr; }
  const OssClient& client() const { return *client_; }
  const std::filesystem::path& state_folder() const { return state_folder_; }
  const SecretBytes& master_key() const { return master_key_; }

  // Runs `f` on the record under the task's lock; keep it short (no network, no file reads, no
  // waits). Saves of the record file happen inside, so a file always holds one consistent moment.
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
  // Only ever set: a resume builds a new task with a new flag.
  void request_cancel() { cancelled_->store(true); }
  // Shared with the storage client's stop check, so a cancel also stops a transfer in flight.
  std::shared_ptr<std::atomic<bool>> cancel_flag() const { return cancelled_; }

  // Its run has settled the record for good and only tells the page before it leaves the store:
  // the page may list it, and a resume may take its place as soon as it has left.
  void mark_finishing() { finishing_ = true; }
  bool is_finishing() const { return finishing_; }

 private:
  std::shared_ptr<const OssClient> client_;
  std::filesystem::path state_folder_;
  mutable std::mutex mutex_;
  State state_;
  SecretBytes master_key_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  std::atomic<bool> finishing_{false};
};

}  // namespace veltrin
