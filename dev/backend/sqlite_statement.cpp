/*
 * Wraps SQLite statements so that compiled ones are reused per SQL text and always given back. The
 * cache owns one compiled statement for each text and lends it out through a flag in its slot; a
 * second request while it is out gets a temporary statement of its own. The destructor of the
 * wrapper tells the two apart and either returns or finalizes. Callers get a statement with its
 * values bound, step it, and read columns while it stands on a row.
 */
#include "backend/sqlite_statement.h"

#include <sqlite3.h>

#include <utility>

namespace veltrin::dev {
namespace {

int bind(sqlite3_stmt* stmt, int index, const SqlValue& value) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) {
    return sqlite3_bind_int64(stmt, index, *number);
  }
  if (const auto* text = std::get_if<std::string_view>(&value)) {
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the view need not outlive
    // it. The length is passed, so no terminating zero is needed.
    return sqlite3_bind_text(stmt, index, text->data(), static_cast<int>(text->size()),
                             SQLITE_TRANSIENT);
  }
  return sqlite3_bind_null(stmt, index);
}

}  // namespace

// sqlite3_errmsg describes the connection's most recent call, so this has to run before anything
// else uses `db`.
std::string sqlite_failure(sqlite3* db, std::string_view step) {
  return std::string(step) + ": " + sqlite3_errmsg(db);
}

// The source is left with a null stmt_, at which its destructor stops, so a statement is returned
// or finalized once however often it is moved.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      lent_(std::exchange(other.lent_, nullptr)) {}

Statement::~Statement() {
  if (!stmt_) return;
  if (!lent_) {
    sqlite3_finalize(stmt_);
    return;
  }
  // Ends any read it had going, so that it holds no snapshot of the database while it waits.
  sqlite3_reset(stmt_);
  // A reset keeps the bound values. Clearing them drops the copied texts and lets the next
  // borrower start from NULLs.
  sqlite3_clear_bindings(stmt_);
  *lent_ = false;
}

std::expected<void, std::string> Statement::bind_all(std::initializer_list<SqlValue> values) {
  // SQLite numbers its parameters from 1.
  int index = 1;
  for (const auto& value : values) {
    if (bind(stmt_, index++, value) != SQLITE_OK)
      return std::unexpected(sqlite_failure(db_, "bind"));
  }
  return {};
}

std::expected<bool, std::string> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqlite_failure(db_, "step"));
}

std::string Statement::text(int column) const {
  // NULL and an empty text look the same here; optional_text tells them apart.
  return optional_text(column).value_or("");
}

std::optional<std::string> Statement::optional_text(int column) const {
  const auto* chars = sqlite3_column_text(stmt_, column);
  if (!chars) return std::nullopt;
  // The bytes are counted after sqlite3_column_text, which may convert the value first. The copy
  // is needed because SQLite's pointer lasts only until the next step, reset or conversion.
  return std::string(reinterpret_cast<const char*>(chars),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::optional<std::int64_t> Statement::optional_integer(int column) const {
  // Asked first because sqlite3_column_int64 reads NULL as 0.
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return integer(column);
}

void StatementCache::Finalize::operator()(sqlite3_stmt* stmt) const {
  sqlite3_finalize(stmt);
}

std::expected<sqlite3_stmt*, std::string> StatementCache::compile(std::string_view sql,
                                                                  unsigned int flags) const {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &raw, nullptr) !=
      SQLITE_OK) {
    return std::unexpected(sqlite_failure(db_, "prepare"));
  }
  return raw;
}

std::expected<Statement, std::string> StatementCache::bound(
    Statement statement, std::initializer_list<SqlValue> values) {
  // On a failed bind, `statement` is destroyed on return, which gives a borrowed one back to its
  // slot.
  if (auto done = statement.bind_all(values); !done) return std::unexpected(done.error());
  return statement;
}

std::expected<Statement, std::string> StatementCache::prepare(
    std::string_view sql, std::initializer_list<SqlValue> values) {
  auto slot = slots_.find(sql);
  if (slot == slots_.end()) {
    // Compiled before the slot is made, so SQL that fails leaves no empty slot behind.
    auto raw = compile(sql, SQLITE_PREPARE_PERSISTENT);
    if (!raw) return std::unexpected(raw.error());
    slot = slots_.emplace(std::string(sql), Slot{}).first;
    slot->second.stmt.reset(*raw);
  }
  if (slot->second.lent) {
    // Its text is in use still, by a query read while this one runs: one of its own beside it.
    auto raw = compile(sql, 0);
    if (!raw) return std::unexpected(raw.error());
    // The null flag marks it as owned: its destructor finalizes it.
    return bound(Statement(db_, *raw, nullptr), values);
  }
  // The statement holds this flag's address and clears it when destroyed, so the slot must stay in
  // place and outlive the statement.
  slot->second.lent = true;
  return bound(Statement(db_, slot->second.stmt.get(), &slot->second.lent), values);
}

std::expected<void, std::string> StatementCache::run(std::string_view sql,
                                                     std::initializer_list<SqlValue> values) {
  auto statement = prepare(sql, values);
  if (!statement) return std::unexpected(statement.error());
  // One step carries out a write in full. If the SQL yields a row, that row is dropped.
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  return {};
}

}  // namespace veltrin::dev
