/*
 * Folds one journaled step into a backup record in memory, checking a file's index before touching
 * its entry.
 */
#include "backup/state_change.h"

#include <variant>

namespace veltrin {

bool apply_state_change(BackupState& state, const StateChange& change) {
  if (const auto* file = std::get_if<FileRecordChange>(&change)) {
    if (file->index >= state.files.size()) return false;
    state.files[file->index] = file->record;
  } else if (const auto* part = std::get_if<PartChange>(&change)) {
    if (part->index >= state.files.size()) return false;
    state.files[part->index].parts_done[part->part_number] = part->etag;
  } else {
    const auto& totals = std::get<TotalsChange>(change);
    // Absolute figures, not increments: applying a step with 500 uploaded bytes twice still leaves
    // 500.
    state.uploaded_bytes = totals.uploaded_bytes;
    state.abandoned_uploads = totals.abandoned_uploads;
  }
  return true;
}

}  // namespace veltrin
