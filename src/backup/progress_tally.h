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

  friend bool operator==(const ProgressSums&, const ProgressSums&) = default;
};

// Every file looked at.
ProgressSums sum_progress(const BackupState& state);

// The sums kept as a run goes from file to file, so that a snapshot at the 100,000th file costs
// what it costs at the first. While a run is at file i, the files before it are done with for
// this run and those after it are not touched before their turn: only file i is looked at anew.
// Used only under the task's lock.
class ProgressTally {
 public:
  // The run comes to file `index`, before it changes anything of it. Indexes only grow.
  void move_to(const BackupState& state, std::size_t index);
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

  std::optional<std::size_t> current_;
  Part done_;   // the files before the current one
  Part ahead_;  // the files after it
};

}  // namespace veltrin
