#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

struct sqlite3;
struct sqlite3_stmt;

namespace veltrin::dev {

// A bound value; nullopt binds SQL NULL.
using SqlValue = std::variant<std::string_view, std::int64_t, std::nullopt_t>;

std::string sqlite_failure(sqlite3* db, std::string_view step);

// One prepared statement, its values bound in order. One lent by a StatementCache goes back to
// it, reset, when dropped; any other is finalized.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // True while there is a row to read.
  std::expected<bool, std::string> step();

  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  std::int64_t integer(int column) const;
  std::optional<std::int64_t> optional_integer(int column) const;

 private:
  friend class StatementCache;
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool* lent) : db_(db), stmt_(stmt), lent_(lent) {}
  std::expected<void, std::string> bind_all(std::initializer_list<SqlValue> values);

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  bool* lent_;  // the cache's flag for this statement; null when it is the statement's own
};

// The statements of one connection, each prepared on its first use and reused after. Not safe
// for concurrent use, like the connection.
class StatementCache {
 public:
  explicit StatementCache(sqlite3* db) : db_(db) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // A statement of the same text still in use gets a fresh one of its own beside it.
  std::expected<Statement, std::string> prepare(std::string_view sql,
                                                std::initializer_list<SqlValue> values);
  // Runs a statement that returns no rows.
  std::expected<void, std::string> run(std::string_view sql,
                                       std::initializer_list<SqlValue> values);
  sqlite3* db() const { return db_; }

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* stmt) const;
  };
  std::expected<sqlite3_stmt*, std::string> compile(std::string_view sql, unsigned int flags) const;
  static std::expected<Statement, std::string> bound(Statement statement,
                                                     std::initializer_list<SqlValue> values);
  struct Slot {
    std::unique_ptr<sqlite3_stmt, Finalize> stmt;
    bool lent = false;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  sqlite3* db_;
  // Nodes stay put, so a lent Statement keeps its flag.
  std::unordered_map<std::string, Slot, TextHash, std::equal_to<>> slots_;
};

}  // namespace veltrin::dev
