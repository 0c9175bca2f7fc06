/*
 * Adds up a task's progress, either from every file at once or from sums kept while a run goes
 * through its files. A running tally splits the files into those done with, the window, and those
 * ahead. enter and move_to bring files from ahead into the window, leave hands them to the done
 * part, and sums joins both kept parts with a fresh look at the window. A file outside the window
 * must keep its record unchanged, since its share was added once and is not worked out again until
 * it is taken out.
 */
#include "backup/progress_tally.h"

#include <algorithm>

namespace veltrin {
namespace {

using Kind = FileUploadStatus::Kind;

bool is_active(const FileUploadState& file) {
  return file.status.is(Kind::encrypting) || file.status.is(Kind::uploading);
}

// The part of an uploading file's bytes its finished parts stand for.
std::uint64_t in_flight_share(const FileUploadState& file) {
  if (!file.status.is(Kind::uploading) || file.parts_total == 0) return 0;
  // The product is taken in 128 bits because size times parts can pass 64. With 1000 bytes and 3
  // of 8 parts done the share is 375; 9 recorded parts of 8 would give 1125, which is then cut to
  // 1000.
  const unsigned __int128 share = static_cast<unsigned __int128>(file.original_size) *
                                  file.parts_done.size() / file.parts_total;
  return share > file.original_size ? file.original_size : static_cast<std::uint64_t>(share);
}

void add_file(ProgressSums& sums, const FileUploadState& file, std::size_t index) {
  if (file.status.is(Kind::completed)) ++sums.files_completed;
  sums.parts_total += file.parts_total;
  sums.in_flight_bytes += in_flight_share(file);
  if (is_active(file) && !sums.first_active) sums.first_active = index;
  if (file.status.is(Kind::uploading) && !sums.first_uploading) sums.first_uploading = index;
}

// A completed file behind an earlier one still going, as the page sees it.
void add_completed_ahead(ProgressSums& sums, const FileUploadState& file, std::size_t index) {
  sums.parts_total += file.parts_total;
  sums.in_flight_bytes += file.original_size;
  sums.completed_ahead_bytes += file.original_size;
  if (!sums.first_active) sums.first_active = index;
  if (!sums.first_uploading) sums.first_uploading = index;
}

std::optional<std::size_t> first_of(std::optional<std::size_t> a, std::optional<std::size_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

std::optional<std::size_t> first_in(const std::set<std::size_t>& indexes) {
  return indexes.empty() ? std::nullopt : std::optional(*indexes.begin());
}

}  // namespace

ProgressSums sum_progress(const BackupState& state) {
  ProgressSums sums;
  for (std::size_t i = 0; i < state.files.size(); ++i)
    add_file(sums, state.files[i], i);
  return sums;
}

void ProgressTally::add(Part& part, const FileUploadState& file, std::size_t index) {
  add_file(part.sums, file, index);
  if (is_active(file)) part.active.insert(index);
  if (file.status.is(Kind::uploading)) part.uploading.insert(index);
}

// Undoes add, so the record must still read as it did then, or the unsigned sums go wrong. The
// first_active and first_uploading of part.sums are not rolled back; sums takes the first indexes
// from the two sets instead.
void ProgressTally::remove(Part& part, const FileUploadState& file, std::size_t index) {
  if (file.status.is(Kind::completed)) --part.sums.files_completed;
  part.sums.parts_total -= file.parts_total;
  part.sums.in_flight_bytes -= in_flight_share(file);
  part.active.erase(index);
  part.uploading.erase(index);
}

void ProgressTally::enter(const BackupState& state, std::size_t index) {
  // A step back to an index already passed starts a new run, with everything added up afresh.
  if (running_ && index < reached_) reset();
  if (!running_) {
    running_ = true;
    reached_ = 0;
    window_.clear();
    done_ = {};
    ahead_ = {};
    for (std::size_t i = 0; i < state.files.size(); ++i)
      add(ahead_, state.files[i], i);
  }
  // The files skipped on the way leave the files ahead as they were when the run began.
  for (std::size_t i = reached_; i < std::min(index + 1, state.files.size()); ++i) {
    remove(ahead_, state.files[i], i);
    if (i != index) add(done_, state.files[i], i);
  }
  // With five files, enter(0) and then enter(3) leave 0 and 3 in the window, 1 and 2 in done_ and
  // only 4 ahead.
  reached_ = std::max(reached_, index + 1);
  if (index < state.files.size()) window_.insert(index);
}

bool ProgressTally::leave(const BackupState& state, std::size_t index) {
  if (!running_ || window_.erase(index) == 0) return false;
  add(done_, state.files[index], index);
  // With 2, 3 and 4 in the window and 3 completed, leave(2) gives true because 3 is now first and
  // counts as completed; leave(4) gives false because the first file stays the same.
  return !window_.empty() && index < *window_.begin() &&
         state.files[*window_.begin()].status.is(Kind::completed);
}

void ProgressTally::move_to(const BackupState& state, std::size_t index) {
  if (running_ && index < reached_) reset();
  while (!window_.empty())
    leave(state, *window_.begin());
  enter(state, index);
}

void ProgressTally::reset() {
  running_ = false;
  window_.clear();
}

std::optional<ProgressSums> ProgressTally::sums(const BackupState& state) const {
  if (!running_) return std::nullopt;
  ProgressSums sums;
  sums.files_completed = done_.sums.files_completed + ahead_.sums.files_completed;
  sums.parts_total = done_.sums.parts_total + ahead_.sums.parts_total;
  sums.in_flight_bytes = done_.sums.in_flight_bytes + ahead_.sums.in_flight_bytes;
  ProgressSums window;
  for (const std::size_t index : window_) {
    const FileUploadState& file = state.files[index];
    if (file.status.is(Kind::completed) && index != *window_.begin()) {
      add_completed_ahead(window, file, index);
    } else {
      add_file(window, file, index);
    }
  }
  sums.files_completed += window.files_completed;
  sums.parts_total += window.parts_total;
  sums.in_flight_bytes += window.in_flight_bytes;
  sums.completed_ahead_bytes = window.completed_ahead_bytes;
  // A file done with can lie behind one still in the window, so the lowest index is picked, not
  // simply the done part's first.
  sums.first_active =
      first_of(first_of(first_in(done_.active), window.first_active), first_in(ahead_.active));
  sums.first_uploading = first_of(first_of(first_in(done_.uploading), window.first_uploading),
                                  first_in(ahead_.uploading));
  return sums;
}

}  // namespace veltrin
