#include "backend/backend_store.h"

#include <sqlite3.h>

#include <array>
#include <variant>
#include <vector>

namespace veltrin::dev {
namespace {

constexpr const char* kSchema = R"sql(
  PRAGMA journal_mode = WAL;
  CREATE TABLE IF NOT EXISTS users (
    id INTEGER PRIMARY KEY,
    phone TEXT NOT NULL UNIQUE,
    used_bytes INTEGER NOT NULL DEFAULT 0);
  CREATE TABLE IF NOT EXISTS devices (
    id INTEGER PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id),
    installation_id TEXT NOT NULL,
    public_key TEXT NOT NULL,
    UNIQUE (user_id, installation_id));
  CREATE TABLE IF NOT EXISTS nonces (nonce TEXT PRIMARY KEY);
  CREATE TABLE IF NOT EXISTS uploads (
    upload_id TEXT PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id),
    object_key TEXT NOT NULL,
    reserved_bytes INTEGER NOT NULL,
    state TEXT NOT NULL);
)sql";

using Value = std::variant<std::string_view, std::int64_t>;

std::string failure(sqlite3* db, std::string_view step) {
  return std::string(step) + ": " + sqlite3_errmsg(db);
}

// One prepared statement, its values bound in order.
class Statement {
 public:
  static std::expected<Statement, std::string> prepare(sqlite3* db, const char* sql,
                                                       std::initializer_list<Value> values) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
      return std::unexpected(failure(db, "prepare"));
    }
    Statement statement(db, raw);
    int index = 1;
    for (const auto& value : values) {
      const int rc =
          std::holds_alternative<std::int64_t>(value)
              ? sqlite3_bind_int64(raw, index, std::get<std::int64_t>(value))
              : sqlite3_bind_text(raw, index, std::get<std::string_view>(value).data(),
                                  static_cast<int>(std::get<std::string_view>(value).size()),
                                  SQLITE_TRANSIENT);
      if (rc != SQLITE_OK) return std::unexpected(failure(db, "bind"));
      ++index;
    }
    return statement;
  }

  // True while there is a row to read.
  std::expected<bool, std::string> step() {
    const int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(failure(db_, "step"));
  }

  std::string text(int column) const {
    const auto* chars = sqlite3_column_text(stmt_.get(), column);
    return chars ? std::string(reinterpret_cast<const char*>(chars)) : std::string();
  }
  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_.get(), column); }

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

// Runs a statement that returns no rows.
std::expected<void, std::string> run(sqlite3* db, const char* sql,
                                     std::initializer_list<Value> values) {
  auto statement = Statement::prepare(db, sql, values);
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  return {};
}

std::string_view state_name(UploadState state) {
  switch (state) {
    case UploadState::open:
      return "open";
    case UploadState::completed:
      return "completed";
    case UploadState::aborted:
      return "aborted";
  }
  return "open";
}

UploadState state_from(std::string_view name) {
  if (name == "completed") return UploadState::completed;
  if (name == "aborted") return UploadState::aborted;
  return UploadState::open;
}

std::int64_t as_int(std::string_view id) {
  std::int64_t value = 0;
  for (char c : id) {
    if (c < '0' || c > '9' || value > (INT64_MAX - 9) / 10) return -1;
    value = value * 10 + (c - '0');
  }
  return id.empty() ? -1 : value;
}

}  // namespace

void BackendStore::Close::operator()(sqlite3* db) const {
  sqlite3_close(db);
}

std::expected<std::unique_ptr<BackendStore>, std::string> BackendStore::open(
    const std::filesystem::path& file) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(file.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  std::unique_ptr<BackendStore> store(new BackendStore(raw));
  if (rc != SQLITE_OK) return std::unexpected(failure(raw, "open " + file.string()));
  char* message = nullptr;
  if (sqlite3_exec(raw, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = std::string("create schema: ") + (message ? message : "unknown error");
    sqlite3_free(message);
    return std::unexpected(text);
  }
  return store;
}

std::expected<std::string, std::string> BackendStore::user_for_phone(std::string_view phone) {
  auto inserted = run(
      db_.get(), "INSERT INTO users (phone) VALUES (?) ON CONFLICT (phone) DO NOTHING", {phone});
  if (!inserted) return std::unexpected(inserted.error());
  auto query = Statement::prepare(db_.get(), "SELECT id FROM users WHERE phone = ?", {phone});
  if (!query) return std::unexpected(query.error());
  auto row = query->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected("user vanished");
  return std::to_string(query->integer(0));
}

std::expected<std::string, std::string> BackendStore::register_device(
    std::string_view user_id, std::string_view installation_id, std::string_view public_key) {
  auto inserted = run(db_.get(),
                      "INSERT INTO devices (user_id, installation_id, public_key) VALUES (?, ?, ?) "
                      "ON CONFLICT (user_id, installation_id) DO UPDATE SET public_key = "
                      "excluded.public_key",
                      {as_int(user_id), installation_id, public_key});
  if (!inserted) return std::unexpected(inserted.error());
  auto query = Statement::prepare(
      db_.get(), "SELECT id FROM devices WHERE user_id = ? AND installation_id = ?",
      {as_int(user_id), installation_id});
  if (!query) return std::unexpected(query.error());
  auto row = query->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected("device vanished");
  return std::to_string(query->integer(0));
}

std::expected<std::optional<std::string>, std::string> BackendStore::device_public_key(
    std::string_view user_id, std::string_view device_id) {
  auto query =
      Statement::prepare(db_.get(), "SELECT public_key FROM devices WHERE id = ? AND user_id = ?",
                         {as_int(device_id), as_int(user_id)});
  if (!query) return std::unexpected(query.error());
  auto row = query->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  return query->text(0);
}

std::expected<bool, std::string> BackendStore::claim_nonce(std::string_view nonce) {
  auto inserted =
      run(db_.get(), "INSERT INTO nonces (nonce) VALUES (?) ON CONFLICT DO NOTHING", {nonce});
  if (!inserted) return std::unexpected(inserted.error());
  return sqlite3_changes(db_.get()) == 1;
}

std::expected<Usage, std::string> BackendStore::usage(std::string_view user_id) {
  auto query =
      Statement::prepare(db_.get(),
                         "SELECT used_bytes, (SELECT COALESCE(SUM(reserved_bytes), 0) FROM uploads "
                         "WHERE user_id = users.id AND state = 'open') FROM users WHERE id = ?",
                         {as_int(user_id)});
  if (!query) return std::unexpected(query.error());
  auto row = query->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected("unknown user");
  return Usage{static_cast<std::uint64_t>(query->integer(0)),
               static_cast<std::uint64_t>(query->integer(1))};
}

std::expected<void, std::string> BackendStore::add_upload(const UploadRecord& upload) {
  return run(db_.get(),
             "INSERT INTO uploads (upload_id, user_id, object_key, reserved_bytes, state) "
             "VALUES (?, ?, ?, ?, ?)",
             {upload.upload_id, as_int(upload.user_id), upload.key,
              static_cast<std::int64_t>(upload.reserved_bytes), state_name(upload.state)});
}

std::expected<std::optional<UploadRecord>, std::string> BackendStore::upload(
    std::string_view upload_id) {
  auto query = Statement::prepare(
      db_.get(),
      "SELECT user_id, object_key, reserved_bytes, state FROM uploads WHERE upload_id = ?",
      {upload_id});
  if (!query) return std::unexpected(query.error());
  auto row = query->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<UploadRecord>();
  return UploadRecord{std::string(upload_id), std::to_string(query->integer(0)), query->text(1),
                      static_cast<std::uint64_t>(query->integer(2)), state_from(query->text(3))};
}

std::expected<void, std::string> BackendStore::finish_upload(std::string_view upload_id,
                                                             UploadState state) {
  if (auto begun = run(db_.get(), "BEGIN IMMEDIATE", {}); !begun) return begun;
  auto body = [&]() -> std::expected<void, std::string> {
    if (state == UploadState::completed) {
      auto used = run(db_.get(),
                      "UPDATE users SET used_bytes = used_bytes + (SELECT reserved_bytes FROM "
                      "uploads WHERE upload_id = ? AND state = 'open') WHERE id = (SELECT user_id "
                      "FROM uploads WHERE upload_id = ? AND state = 'open')",
                      {upload_id, upload_id});
      if (!used) return used;
    }
    return run(db_.get(), "UPDATE uploads SET state = ? WHERE upload_id = ? AND state = 'open'",
               {state_name(state), upload_id});
  }();
  auto ended = run(db_.get(), body ? "COMMIT" : "ROLLBACK", {});
  if (!body) return body;
  return ended;
}

}  // namespace veltrin::dev
