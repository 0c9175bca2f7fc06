#pragma once

#include "app/task_map.h"
#include "backup/backup_state.h"
#include "backup/task_core.h"

namespace veltrin {

// One running file backup.
class BackupTask : public TaskCore<BackupState> {
 public:
  using TaskCore::TaskCore;
};

// The running file backups by task id.
class BackupTaskStore : public TaskMap<BackupTask> {};

}  // namespace veltrin
