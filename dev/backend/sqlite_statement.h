#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

struct sqlite3;
struct sqlite3_stmt;

namespace veltrin::dev {

// A bound value; nullopt binds SQL NULL.
using SqlValue = std::variant<std::string_view, std::int64_t, std::nullopt_t>;

std::string sqlite_failure(sqlite3* db, std::string_view step);

// One prepared statement, its values bound in order.
class Statement {
 public:
  static std::expected<Statement, std::string> prepare(sqlite3* db, const char* sql,
                                                       std::initializer_list<SqlValue> values);

  // True while there is a row to read.
  std::expected<bool, std::string> step();

  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  std::int64_t integer(int column) const;
  std::optional<std::int64_t> optional_integer(int column) const;

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* stmt) const;
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

// Runs a statement that returns no rows.
std::expected<void, std::string> run_sql(sqlite3* db, const char* sql,
                                         std::initializer_list<SqlValue> values);

}  // namespace veltrin::dev
