#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>

#include "backup/backup_state.h"

namespace veltrin {

// What a task's progress adds up over its files.
struct ProgressSums {
  std::size_t files_completed = 0;
  std::uint32_t parts_total = 0;  // wraps, as the record's own sum does
  // The share of each uploading file's bytes its finished parts stand for, all files together.
  unsigned __int128 in_flight_bytes = 0;
  std::optional<std::size_t> first_active;     // the first file encrypting or uploading
  std::optional<std::size_t> first_uploading;  // the first file uploading
  // Files of the run completed while an earlier one of it is still going: the page counts them
  // only once the earlier ones are done, and sees them as uploading with every part sent.
  std::uint64_t completed_ahead_bytes = 0;

  friend bool operator==(const ProgressSums&, const ProgressSums&) = default;
};

// Every file looked at.
ProgressSums sum_progress(const BackupState& state);

// The sums kept as a run goes through its files, so that a snapshot at the 100,000th file costs
// what it costs at the first. The files a run works on at once form its window: only they are
// looked at anew. The files before the window's last one that left it are done with for this run,
// and those after it are not touched before their turn. Used only under the task's lock.
class ProgressTally {
 public:
  // File `index` joins the window, before the run changes anything of it. Indexes only grow.
  void enter(const BackupState& state, std::size_t index);
  // File `index` is done with for this run, as its record now stands. True when the window's
  // first file is now one that completed ahead of its turn: the count goes up by it from now.
  bool leave(const BackupState& state, std::size_t index);
  // The window's files leave it and file `index` joins it.
  void move_to(const BackupState& state, std::size_t index);
  bool in_window(std::size_t index) const { return window_.contains(index); }
  // The run is over: snapshots look at every file again.
  void reset();
  // The sums now; nullopt outside a run.
  std::optional<ProgressSums> sums(const BackupState& state) const;

 private:
  struct Part {
    ProgressSums sums;
    std::set<std::size_t> active;     // its files encrypting or uploading
    std::set<std::size_t> uploading;  // its files uploading
  };
  static void add(Part& part, const FileUploadState& file, std::size_t index);
  static void remove(Part& part, const FileUploadState& file, std::size_t index);

  bool running_ = false;
  std::size_t reached_ = 0;  // the files from here on are ahead
  std::set<std::size_t> window_;
  Part done_;   // the files before reached_ that are not in the window
  Part ahead_;  // the files from reached_ on
};

}  // namespace veltrin
