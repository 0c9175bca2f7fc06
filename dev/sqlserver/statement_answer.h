#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "sqlserver/backup_statement.h"
#include "sqlserver/sql_scenario.h"
#include "sqlserver/tds_tokens.h"

namespace veltrin::dev {

// A one-column result: its row, or none at all.
struct ResultSet {
  tds::Column column;
  std::optional<tds::Value> row;
};

// Harmless settings the client libraries send on their own: answered by DONE alone.
struct Accepted {};

// A statement the stand-in does not know.
struct Refused {
  tds::ServerMessage error;
};

using StatementAnswer = std::variant<ResultSet, BackupStatement, Accepted, Refused>;

// The fixed queries match exactly, after trimming white space; so do the BACKUP forms.
StatementAnswer answer_statement(const SqlScenario& scenario, std::string_view text);

}  // namespace veltrin::dev
