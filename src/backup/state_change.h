#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "backup/backup_state.h"

namespace veltrin {

// One step of a running file backup, as its journal keeps it between whole saves of the record.
// Replaying the steps in order on the record they follow gives the record as it was after the
// last of them.

// File `index`'s record as it now stands.
struct FileRecordChange {
  std::size_t index = 0;
  FileUploadState record;

  friend bool operator==(const FileRecordChange&, const FileRecordChange&) = default;
};

// File `index` has part `part_number` stored under `etag`.
struct PartChange {
  std::size_t index = 0;
  std::uint32_t part_number = 0;
  std::string etag;

  friend bool operator==(const PartChange&, const PartChange&) = default;
};

// The task's own figures as they now stand.
struct TotalsChange {
  std::uint64_t uploaded_bytes = 0;
  std::vector<OpenUpload> abandoned_uploads;

  friend bool operator==(const TotalsChange&, const TotalsChange&) = default;
};

using StateChange = std::variant<FileRecordChange, PartChange, TotalsChange>;

inline StateChange file_record_change(const BackupState& state, std::size_t index) {
  return FileRecordChange{index, state.files[index]};
}
inline StateChange totals_change(const BackupState& state) {
  return TotalsChange{state.uploaded_bytes, state.abandoned_uploads};
}

// False, and nothing changes, when the change names a file the record does not have.
bool apply_state_change(BackupState& state, const StateChange& change);

}  // namespace veltrin
