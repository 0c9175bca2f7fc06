#pragma once

#include "backup/task_core.h"
#include "db/db_backup_state.h"
#include "util/task_map.h"

namespace veltrin {

// One running database backup; its master key copy is the stream key.
class DbBackupTask : public TaskCore<DbBackupState> {
 public:
  using TaskCore::TaskCore;
};

// The running database backups by task id.
class DbBackupStore : public TaskMap<DbBackupTask> {};

}  // namespace veltrin
