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

void ProgressTally::remove(Part& part, const FileUploadState& file, std::size_t index) {
  if (file.status.is(Kind::completed)) --part.sums.files_completed;
  part.sums.parts_total -= file.parts_total;
  part.sums.in_flight_bytes -= in_flight_share(file);
  part.active.erase(index);
  part.uploading.erase(index);
}

void ProgressTally::move_to(const BackupState& state, std::size_t index) {
  if (current_ && index < *current_) reset();
  const std::size_t from = current_ ? *current_ : 0;
  if (!current_) {
    done_ = {};
    ahead_ = {};
    for (std::size_t i = 0; i < state.files.size(); ++i)
      add(ahead_, state.files[i], i);
  }
  // The current file is done with; the skipped ones and the new current one leave the files
  // ahead, as they were when the run began.
  for (std::size_t i = from; i < std::min(index + 1, state.files.size()); ++i) {
    const FileUploadState& file = state.files[i];
    if (!current_ || i != *current_) remove(ahead_, file, i);
    if (i != index) add(done_, file, i);
  }
  current_ = index;
}

void ProgressTally::reset() {
  current_.reset();
}

std::optional<ProgressSums> ProgressTally::sums(const BackupState& state) const {
  if (!current_) return std::nullopt;
  ProgressSums sums;
  sums.files_completed = done_.sums.files_completed + ahead_.sums.files_completed;
  sums.parts_total = done_.sums.parts_total + ahead_.sums.parts_total;
  sums.in_flight_bytes = done_.sums.in_flight_bytes + ahead_.sums.in_flight_bytes;
  ProgressSums current;
  if (*current_ < state.files.size()) add_file(current, state.files[*current_], *current_);
  sums.files_completed += current.files_completed;
  sums.parts_total += current.parts_total;
  sums.in_flight_bytes += current.in_flight_bytes;
  sums.first_active =
      first_of(first_of(first_in(done_.active), current.first_active), first_in(ahead_.active));
  sums.first_uploading = first_of(first_of(first_in(done_.uploading), current.first_uploading),
                                  first_in(ahead_.uploading));
  return sums;
}

}  // namespace veltrin
