/*
 * Makes the stores and schedulers that the program's parts share. Each is held by a shared_ptr, so
 * copies of the returned state refer to the same objects.
 */
#include "app/shared_state.h"

#include "backup/backup_task.h"
#include "crypto/crypto_state.h"
#include "db/db_backup_task.h"
#include "db/db_scheduler.h"
#include "download/download_task.h"
#include "scheduler/backup_scheduler.h"

namespace veltrin {

SharedState create_shared_state() {
  SharedState state;
  state.crypto = std::make_shared<CryptoState>();
  state.backup_tasks = std::make_shared<BackupTaskStore>();
  state.download_tasks = std::make_shared<DownloadTaskStore>();
  state.db_backups = std::make_shared<DbBackupStore>();
  state.db_scheduler = std::make_shared<DbBackupScheduler>();
  state.backup_scheduler = std::make_shared<BackupScheduler>();
  return state;
}

}  // namespace veltrin
