#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "util/file_io.h"

namespace veltrin::dev {

// Keeps written backup files open for writing a while after BACKUP has answered, each on its own
// thread, as a server that is still flushing would: a client that takes a read lease to see
// whether a file is still being written is refused meanwhile.
class FileHolds {
 public:
  FileHolds() = default;
  FileHolds(const FileHolds&) = delete;
  FileHolds& operator=(const FileHolds&) = delete;
  ~FileHolds() { stop(); }

  void hold(UniqueFd file, std::chrono::duration<double> how_long);
  // Closes every held file now; later holds close at once.
  void stop();

 private:
  struct Hold {
    std::thread thread;
    bool done = false;
  };
  void reap_locked();

  std::mutex mutex_;
  std::condition_variable stopping_;
  bool stopped_ = false;
  std::list<std::unique_ptr<Hold>> holds_;
};

}  // namespace veltrin::dev
