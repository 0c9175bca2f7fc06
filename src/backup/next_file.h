#pragma once

#include <cstddef>
#include <optional>
#include <thread>

#include "backup/prepared_file.h"

namespace veltrin {

class BackupTask;

// The local work of the next file's upload, done on a thread of its own while the current file is
// on the wire, so that one-part files no longer wait for each other's reading, hashing and sealing.
class NextFilePreparer {
 public:
  explicit NextFilePreparer(const BackupTask& task) : task_(task) {}
  NextFilePreparer(const NextFilePreparer&) = delete;
  NextFilePreparer& operator=(const NextFilePreparer&) = delete;
  // Waits for a preparation still running.
  ~NextFilePreparer() = default;

  // Before file `current` goes out: prepares file `current + 1` when both are files of one part
  // and the next one is large enough to be worth a thread. The memory it takes is one part.
  void begin_after(std::size_t current);
  // What was prepared for file `index`, if anything; waits for its preparation to end.
  std::optional<PreparedFile> take(std::size_t index);

 private:
  const BackupTask& task_;
  std::optional<PreparedFile> prepared_;
  std::jthread thread_;  // last: it writes prepared_
};

}  // namespace veltrin
