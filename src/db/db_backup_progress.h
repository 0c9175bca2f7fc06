#pragma once

#include <cstdint>
#include <string>

#include "db/db_backup_task.h"
#include "util/json.h"

namespace veltrin {

// One moment of a database backup task as the page sees it, counted in frames (one frame is one
// multipart part).
struct DbBackupProgress {
  std::string task_id;
  std::string backup_name;
  std::uint32_t frames_total = 0;
  std::uint32_t frames_done = 0;
  // Not clamped: more parts recorded than frames read above 100.
  double overall_progress = 0.0;
  // Bytes of the temporary backup file the done frames stand for, not of the uploaded stream.
  std::uint64_t uploaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  // "cancelled", "dumping", "completed", "failed: <message>" or "uploading".
  std::string status;

  friend bool operator==(const DbBackupProgress&, const DbBackupProgress&) = default;
};

// Taken under the task's record lock; the cancel flag outranks whatever the record says.
DbBackupProgress db_backup_snapshot(const DbBackupTask& task);

// camelCase keys in field order; the percentage always as a floating-point number.
Json db_backup_progress_to_json(const DbBackupProgress& progress);

}  // namespace veltrin
