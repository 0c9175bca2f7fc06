/*
 * Turns a task's record into the figures and the status word shown for it. The snapshot is worked
 * out from the record in one visit under the task's lock, so its counts and status belong to the
 * same moment; the JSON step then needs only that copy.
 */
#include "db/db_backup_progress.h"

#include <limits>

#include "util/percent.h"

namespace veltrin {
namespace {

using Kind = DbBackupStatus::Kind;

std::string status_text(const DbBackupStatus& status, bool cancelled) {
  if (cancelled) return "cancelled";
  switch (status.kind) {
    case Kind::dumping:
      return "dumping";
    case Kind::completed:
      return "completed";
    case Kind::failed:
      return "failed: " + status.message;
    // A pending record has no word of its own and reads as "uploading".
    case Kind::pending:
    case Kind::uploading:
      break;
  }
  return "uploading";
}

// The product first, as the figure is defined; wide enough that it cannot wrap.
std::uint64_t covered_bytes(std::uint64_t size, std::uint32_t done, std::uint32_t total) {
  // Without frames the division below would be by zero. Otherwise it rounds down: 1 of 3 frames of
  // a 1000-byte file gives 333, and 3 of 3 gives exactly 1000.
  if (total == 0) return 0;
  const unsigned __int128 share = static_cast<unsigned __int128>(size) * done / total;
  // Reachable only when more parts are recorded than frames, since otherwise the share cannot
  // exceed the size.
  return share > std::numeric_limits<std::uint64_t>::max()
             ? std::numeric_limits<std::uint64_t>::max()
             : static_cast<std::uint64_t>(share);
}

DbBackupProgress progress_of(const DbBackupState& state, bool cancelled) {
  DbBackupProgress p;
  p.task_id = state.task_id;
  p.backup_name = state.backup_name;
  p.frames_total = state.frames_total;
  // Parts are keyed by number, so one recorded twice counts once.
  p.frames_done = static_cast<std::uint32_t>(state.parts_done.size());
  p.overall_progress = percent(p.frames_done, p.frames_total);
  p.uploaded_bytes = covered_bytes(state.bak_size, p.frames_done, p.frames_total);
  p.total_bytes = state.bak_size;
  p.status = status_text(state.status, cancelled);
  return p;
}

}  // namespace

DbBackupProgress db_backup_snapshot(const DbBackupTask& task) {
  return task.with_state(
      [&](const DbBackupState& state) { return progress_of(state, task.is_cancelled()); });
}

Json db_backup_progress_to_json(const DbBackupProgress& p) {
  return Json{{"taskId", p.task_id},
              {"backupName", p.backup_name},
              {"framesTotal", p.frames_total},
              {"framesDone", p.frames_done},
              {"overallProgress", p.overall_progress},
              {"uploadedBytes", p.uploaded_bytes},
              {"totalBytes", p.total_bytes},
              {"status", p.status}};
}

}  // namespace veltrin
