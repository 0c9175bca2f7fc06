#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/task_map.h"
#include "backup/backup_state.h"
#include "backup/task_core.h"
#include "oss/oss_client.h"
#include "util/secret_bytes.h"

namespace veltrin {

// One running file backup.
class BackupTask : public TaskCore<BackupState> {
 public:
  using TaskCore::TaskCore;
};

// The running file backups by task id.
class BackupTaskStore : public TaskMap<BackupTask> {};

}  // namespace veltrin
