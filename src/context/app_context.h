#pragma once

#include <memory>

#include "context/notifier.h"
#include "context/runtime.h"
#include "util/event_sink.h"
#include "util/settings_store.h"

namespace veltrin {

class CryptoState;
class BackupTaskStore;
class DownloadTaskStore;
class DbBackupStore;
class DbBackupScheduler;
class BackupScheduler;

// The objects every command finds by type. Created once at start, in the order of the members,
// and alive until the process ends.
struct SharedState {
  std::shared_ptr<CryptoState> crypto;
  std::shared_ptr<BackupTaskStore> backup_tasks;
  std::shared_ptr<DownloadTaskStore> download_tasks;
  std::shared_ptr<DbBackupStore> db_backups;
  std::shared_ptr<DbBackupScheduler> db_scheduler;
  std::shared_ptr<BackupScheduler> backup_scheduler;
};

// What a command can reach beyond its arguments: the runtime, the page's events, notifications,
// the settings stores and the shared state. One per process, owned by the shell or the harness.
struct AppContext {
  Runtime& runtime;
  EventSink& events;
  Notifier& notifier;
  SettingsStores& settings;
  SharedState state;
};

}  // namespace veltrin
