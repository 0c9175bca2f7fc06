#pragma once

#include "backup/task_core.h"
#include "backup/task_store.h"
#include "db/db_backup_state.h"

namespace veltrin {

// One running database backup; its master key copy is the stream key.
class DbBackupTask : public TaskCore<DbBackupState> {
 public:
  using TaskCore::TaskCore;
};

// The running database backups by task id.
class DbBackupStore : public TaskStore<DbBackupTask> {};

}  // namespace veltrin
