#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "context/app_context.h"
#include "db/db_backup_task.h"

namespace veltrin {

// The life of one database backup task after its start or resume: the upload, the clean-up of a
// cancelled one, exactly one "db-backup-complete" or "db-backup-sts-expired", the failure
// notification where due, and the task's removal from the store (only while the entry is still
// this run's). Never fails.
void run_db_backup_task(AppContext& app, const std::shared_ptr<DbBackupStore>& store,
                        const std::shared_ptr<DbBackupTask>& task, const std::string& task_id,
                        bool scheduled, std::stop_token stop);

// Runs the task detached on the shared runtime; only its cancel flag or the end of the process
// stops it.
void spawn_db_backup_task(AppContext& app, std::shared_ptr<DbBackupStore> store,
                          std::shared_ptr<DbBackupTask> task, std::string task_id, bool scheduled);

}  // namespace veltrin
