#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <set>

#include "download/download_file.h"
#include "download/download_task.h"
#include "download/stale_temporaries.h"

namespace veltrin {

// The files after the one a task is at, restored already, each into its restore temporary, so
// that a folder of small files does not wait for one round trip after another. The task still
// takes its files in order: a file restored ahead is placed, counted and told to the page only
// when the task reaches it. At most kWidth files of the task are in hand at once; those restored
// ahead may together be kBudget bytes, so that a window of large files does not multiply the
// memory one file takes; two files that would share a temporary are never in hand together.
class RestoreAhead {
 public:
  static constexpr std::size_t kWidth = 8;
  static constexpr std::uint64_t kBudget = 32ull << 20;

  RestoreAhead(DownloadJob& job, StaleTemporaries& stale);
  RestoreAhead(const RestoreAhead&) = delete;
  RestoreAhead& operator=(const RestoreAhead&) = delete;
  ~RestoreAhead();

  // The task is at file `index`: it is taken in hand with the files after it as far as there is
  // room. Gives the restore of `index` when that one runs ahead, else null.
  const AheadRestore* reach(std::size_t index);
  // File `index`, the one the task is at, is through.
  void done(std::size_t index);
  // The task will not reach what runs ahead: it stops, and what it restored goes.
  void abandon();

 private:
  struct Running;
  struct Entry {
    std::size_t index = 0;
    std::filesystem::path target;
    std::filesystem::path temporary;
    std::uint64_t cost = 0;
    std::unique_ptr<Running> running;  // null for a file the task works on itself
  };

  void take_in_hand();
  std::unique_ptr<Running> start(FileJob file);
  void release(Entry& entry, bool discard);

  DownloadJob& job_;
  StaleTemporaries& stale_;
  std::deque<Entry> entries_;  // in the task's order
  std::multiset<std::filesystem::path> temporaries_;
  std::uint64_t ahead_bytes_ = 0;
  std::size_t next_ = 0;  // the first file not yet looked at
};

}  // namespace veltrin
