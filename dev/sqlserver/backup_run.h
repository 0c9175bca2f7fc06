#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "sqlserver/backup_file.h"
#include "sqlserver/backup_statement.h"
#include "sqlserver/sql_scenario.h"
#include "sqlserver/tds_tokens.h"
#include "util/file_io.h"
#include "util/json.h"

namespace veltrin::dev {

// What one BACKUP did: the messages for the client in order, the file it left, and that file
// still open, for holding a while after the answer.
struct BackupOutcome {
  std::vector<tds::ServerMessage> messages;
  bool failed = false;
  std::optional<Json> file;  // {"path", "database", "kind", "size", "sha256", "partial"}
  UniqueFd open_file;
};

// Runs `statement` as SQL Server would for the scenario's database of that name, creating the
// file as the scenario's account with its file mode. A database set to pause has half its file
// written when `paused` is called, which returns when the pause is over.
BackupOutcome run_backup(
    const SqlScenario& scenario, const BackupStatement& statement,
    const std::function<void()>& paused = [] {});

}  // namespace veltrin::dev
