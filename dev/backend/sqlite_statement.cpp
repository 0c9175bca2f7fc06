#include "backend/sqlite_statement.h"

#include <sqlite3.h>

namespace veltrin::dev {
namespace {

int bind(sqlite3_stmt* stmt, int index, const SqlValue& value) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) {
    return sqlite3_bind_int64(stmt, index, *number);
  }
  if (const auto* text = std::get_if<std::string_view>(&value)) {
    return sqlite3_bind_text(stmt, index, text->data(), static_cast<int>(text->size()),
                             SQLITE_TRANSIENT);
  }
  return sqlite3_bind_null(stmt, index);
}

}  // namespace

std::string sqlite_failure(sqlite3* db, std::string_view step) {
  return std::string(step) + ": " + sqlite3_errmsg(db);
}

void Statement::Finalize::operator()(sqlite3_stmt* stmt) const {
  sqlite3_finalize(stmt);
}

std::expected<Statement, std::string> Statement::prepare(sqlite3* db, const char* sql,
                                                         std::initializer_list<SqlValue> values) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    return std::unexpected(sqlite_failure(db, "prepare"));
  }
  Statement statement(db, raw);
  int index = 1;
  for (const auto& value : values) {
    if (bind(raw, index++, value) != SQLITE_OK) return std::unexpected(sqlite_failure(db, "bind"));
  }
  return statement;
}

std::expected<bool, std::string> Statement::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqlite_failure(db_, "step"));
}

std::string Statement::text(int column) const {
  return optional_text(column).value_or("");
}

std::optional<std::string> Statement::optional_text(int column) const {
  const auto* chars = sqlite3_column_text(stmt_.get(), column);
  if (!chars) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(chars),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column)));
}

std::int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(stmt_.get(), column);
}

std::optional<std::int64_t> Statement::optional_integer(int column) const {
  if (sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL) return std::nullopt;
  return integer(column);
}

std::expected<void, std::string> run_sql(sqlite3* db, const char* sql,
                                         std::initializer_list<SqlValue> values) {
  auto statement = Statement::prepare(db, sql, values);
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  return {};
}

}  // namespace veltrin::dev
