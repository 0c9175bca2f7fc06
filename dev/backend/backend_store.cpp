#include "backend/backend_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <tuple>
#include <utility>

#include "backend/sqlite_statement.h"
#include "util/json.h"

namespace veltrin::dev {
namespace {

// Nothing is synced: a stand-in's data need not survive a crash of the machine, and a commit
// that waited for the disk would make every request that changes a record wait too. Only this
// process opens the file, so it holds the file's lock throughout rather than take it for every
// statement.
constexpr const char* kSchema = R"sql(
  PRAGMA locking_mode = EXCLUSIVE;
  PRAGMA journal_mode = WAL;
  PRAGMA synchronous = OFF;
  CREATE TABLE IF NOT EXISTS users (
    id INTEGER PRIMARY KEY,
    phone TEXT NOT NULL UNIQUE,
    used_bytes INTEGER NOT NULL DEFAULT 0,
    nickname TEXT NOT NULL DEFAULT '',
    company TEXT NOT NULL DEFAULT '',
    storage_limit INTEGER,
    master_key TEXT NOT NULL DEFAULT '',
    wrapped_master_key TEXT NOT NULL DEFAULT '',
    previous_phones TEXT NOT NULL DEFAULT '[]');
  CREATE TABLE IF NOT EXISTS devices (
    id INTEGER PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id),
    installation_id TEXT NOT NULL,
    public_key TEXT NOT NULL,
    name TEXT,
    status TEXT NOT NULL DEFAULT 'active',
    UNIQUE (user_id, installation_id));
  CREATE TABLE IF NOT EXISTS uploads (
    upload_id TEXT PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id),
    object_key TEXT NOT NULL,
    reserved_bytes INTEGER NOT NULL,
    state TEXT NOT NULL);
  CREATE TABLE IF NOT EXISTS backups (
    id INTEGER PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id),
    file_name TEXT NOT NULL,
    oss_key TEXT NOT NULL,
    file_size INTEGER NOT NULL,
    parts_total INTEGER NOT NULL,
    status TEXT NOT NULL,
    completed_at TEXT,
    created_at TEXT NOT NULL,
    item TEXT NOT NULL DEFAULT '',
    task_id TEXT NOT NULL DEFAULT '',
    retention_installation TEXT NOT NULL DEFAULT '',
    retention_group TEXT NOT NULL DEFAULT '');
  CREATE INDEX IF NOT EXISTS backups_of_user ON backups (user_id, oss_key);
  CREATE INDEX IF NOT EXISTS backups_by_user ON backups (user_id);
  CREATE TABLE IF NOT EXISTS heartbeats (
    id INTEGER PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id),
    device_id INTEGER NOT NULL REFERENCES devices(id),
    report TEXT NOT NULL,
    received_at TEXT NOT NULL);
  CREATE INDEX IF NOT EXISTS open_uploads_of_user ON uploads (user_id, state);
  CREATE INDEX IF NOT EXISTS heartbeats_of_user ON heartbeats (user_id);
)sql";

// Columns that files written before the escrow, the device names, the backups' tasks, phone
// changes and device revocation lack.
struct AddedColumn {
  const char* table;
  const char* column;
  // The whole statement, whose type and default repeat those in kSchema, so that an upgraded file
  // and a new one behave alike.
  const char* alter;
};
// SQLite adds a NOT NULL column only with a default that is not null, which rows already in the
// table then take on.
constexpr AddedColumn kAddedColumns[] = {
    {"users", "nickname", "ALTER TABLE users ADD COLUMN nickname TEXT NOT NULL DEFAULT ''"},
    {"users", "company", "ALTER TABLE users ADD COLUMN company TEXT NOT NULL DEFAULT ''"},
    {"users", "storage_limit", "ALTER TABLE users ADD COLUMN storage_limit INTEGER"},
    {"users", "master_key", "ALTER TABLE users ADD COLUMN master_key TEXT NOT NULL DEFAULT ''"},
    {"users", "wrapped_master_key",
     "ALTER TABLE users ADD COLUMN wrapped_master_key TEXT NOT NULL DEFAULT ''"},
    {"users", "previous_phones",
     "ALTER TABLE users ADD COLUMN previous_phones TEXT NOT NULL DEFAULT '[]'"},
    {"devices", "name", "ALTER TABLE devices ADD COLUMN name TEXT"},
    {"devices", "status", "ALTER TABLE devices ADD COLUMN status TEXT NOT NULL DEFAULT 'active'"},
    {"backups", "task_id", "ALTER TABLE backups ADD COLUMN task_id TEXT NOT NULL DEFAULT ''"},
    {"backups", "retention_installation",
     "ALTER TABLE backups ADD COLUMN retention_installation TEXT NOT NULL DEFAULT ''"},
    {"backups", "retention_group",
     "ALTER TABLE backups ADD COLUMN retention_group TEXT NOT NULL DEFAULT ''"},
};
// Raise this when kAddedColumns grows: migrate() leaves a file that already carries this number
// alone, so a new entry would not reach it.
constexpr int kSchemaVersion = 3;

// account_from reads these by position, so a column added or moved here has to be matched there.
constexpr const char* kAccountColumns =
    "id, phone, nickname, company, storage_limit, master_key, wrapped_master_key, "
    "previous_phones";
// The order device_from counts on.
constexpr const char* kDeviceColumns = "id, installation_id, public_key, name, status";

// The text kept in uploads.state. The queries below spell 'open' and 'completed' out as literals,
// so a changed name has to be changed there too.
std::string_view state_name(UploadState state) {
  switch (state) {
    case UploadState::open:
      return "open";
    case UploadState::completed:
      return "completed";
    case UploadState::aborted:
      return "aborted";
  }
  // Reached only by a value outside the enumerators; it gives the function a result on that path
  // as well.
  return "open";
}

// Text that is neither "completed" nor "aborted" reads as open, so such an upload does not come
// back as finished.
UploadState state_from(std::string_view name) {
  if (name == "completed") return UploadState::completed;
  if (name == "aborted") return UploadState::aborted;
  return UploadState::open;
}

// Turns an id from outside into a row id, or -1 when it is empty or holds anything but digits:
// "42" gives 42, while "", "-3" and "4x" give -1. SQLite numbers these tables from 1 upwards, so a
// lookup with -1 finds no row and a malformed id ends up like an unknown one.
std::int64_t as_int(std::string_view id) {
  std::int64_t value = 0;
  for (char c : id) {
    // Checked before the multiplication, so that ten times the value plus 9 still fits. The bound
    // is 922337203685477579, which makes the greatest id accepted 9223372036854775799; the last
    // few values below INT64_MAX are refused too.
    if (c < '0' || c > '9' || value > (INT64_MAX - 9) / 10) return -1;
    value = value * 10 + (c - '0');
  }
  return id.empty() ? -1 : value;
}

// SQLite integers are signed 64-bit. A plain cast would turn 2^63 into a negative size or limit;
// this stores INT64_MAX instead.
std::int64_t clamp_signed(std::uint64_t value) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(value, INT64_MAX));
}

// Reads the JSON list kept in previous_phones. Text that does not parse or is not an array gives
// an empty list, and elements that are not strings are skipped: ["a", 5] gives just "a".
std::vector<std::string> phones_from(std::string_view text) {
  std::vector<std::string> phones;
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_array()) return phones;
  for (const auto& phone : *parsed) {
    if (phone.is_string()) phones.push_back(phone.get<std::string>());
  }
  return phones;
}

// A NULL storage limit stays absent, which differs from a limit of 0; a negative stored value
// becomes 0 rather than wrap to a huge unsigned one.
Account account_from(const Statement& row) {
  const auto limit = row.optional_integer(4);
  return Account{
      std::to_string(row.integer(0)),
      row.text(1),
      row.text(2),
      row.text(3),
      limit ? std::optional<std::uint64_t>(std::max<std::int64_t>(*limit, 0)) : std::nullopt,
      row.text(5),
      row.text(6),
      phones_from(row.text(7))};
}

// backup_from reads these by position: 9 and 10 are the two retention columns.
constexpr const char* kBackupColumns =
    "id, file_name, oss_key, file_size, parts_total, status, completed_at, created_at, task_id, "
    "retention_installation, retention_group";

// The group decides whether a record has a retention tag: with an empty group the tag is absent,
// even if the installation column holds text. Negative sizes and part counts read as 0.
BackupRecord backup_from(const Statement& row) {
  std::optional<RetentionTag> retention;
  if (!row.text(10).empty()) retention = RetentionTag{row.text(9), row.text(10)};
  return BackupRecord{std::to_string(row.integer(0)),
                      row.text(1),
                      row.text(2),
                      static_cast<std::uint64_t>(std::max<std::int64_t>(row.integer(3), 0)),
                      static_cast<std::uint64_t>(std::max<std::int64_t>(row.integer(4), 0)),
                      row.text(5),
                      row.optional_text(6),
                      row.text(7),
                      row.text(8),
                      std::move(retention)};
}

// A record without a tag is stored as empty text in both retention columns, the form backup_from
// reads back as no tag. The view points into the record, which must outlive it.
std::string_view tag_installation(const BackupRecord& record) {
  return record.retention ? std::string_view(record.retention->installation_id) : "";
}

std::string_view tag_group(const BackupRecord& record) {
  return record.retention ? std::string_view(record.retention->group) : "";
}

// The uploads stored under a backup's object key: the key itself, or all below a key ending in
// "/". Takes the key four times.
constexpr const char* kUnderKey =
    "(object_key = ? OR (substr(?, -1) = '/' AND substr(object_key, 1, length(?)) = ?))";

DeviceRecord device_from(const Statement& row) {
  return DeviceRecord{std::to_string(row.integer(0)), row.text(1), row.text(2),
                      row.optional_text(3), row.text(4)};
}

// The first row of a query, read by `read`; none when there is no row.
template <typename Read>
auto first_row(StatementCache& statements, std::string_view sql,
               std::initializer_list<SqlValue> values, Read read)
    -> std::expected<std::optional<decltype(read(std::declval<Statement&>()))>, std::string> {
  using Row = decltype(read(std::declval<Statement&>()));
  // Steps once, so further rows are ignored and a query that can match several needs an ORDER BY
  // to settle which one counts.
  auto query = statements.prepare(sql, values);
  if (!query) return std::unexpected(query.error());
  auto row = query->step();
  if (!row) return std::unexpected(row.error());
  // No row is a success with an empty optional inside, which lets callers tell a missing record
  // from a failed query.
  if (!*row) return std::optional<Row>();
  return std::optional<Row>(read(*query));
}

}  // namespace

// sqlite3_close refuses with SQLITE_BUSY while prepared statements remain, so the cached ones have
// to be finalised before this runs.
void BackendStore::Close::operator()(sqlite3* db) const {
  sqlite3_close(db);
}

std::expected<std::unique_ptr<BackendStore>, std::string> BackendStore::open(
    const std::filesystem::path& file) {
  sqlite3* raw = nullptr;
  // The full mutex lets threads share the connection one SQLite call at a time. It does not hold a
  // sequence together, such as a write and the sqlite3_changes that reads its count.
  const int rc =
      sqlite3_open_v2(file.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // Wrapped before the result is checked, because SQLite usually hands back a handle even when
  // opening fails, and that handle must be closed too. It also keeps the handle open while the
  // failure text is read from it.
  std::unique_ptr<BackendStore> store(new BackendStore(raw));
  if (rc != SQLITE_OK) return std::unexpected(sqlite_failure(raw, "open " + file.string()));
  char* message = nullptr;
  // The script runs on each open; IF NOT EXISTS makes it leave existing tables and indexes as they
  // are, which is why columns missing from older tables need migrate().
  if (sqlite3_exec(raw, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
    // SQLite allocated the message, so its text is copied before sqlite3_free releases it.
    std::string text = std::string("create schema: ") + (message ? message : "unknown error");
    sqlite3_free(message);
    return std::unexpected(text);
  }
  if (auto migrated = store->migrate(); !migrated) return std::unexpected(migrated.error());
  return store;
}

// Adds the columns an older file lacks, then stamps the version. A new file has user_version 0 as
// well, so it walks the list once, finds each column already made by kSchema, and gets just the
// stamp.
std::expected<void, std::string> BackendStore::migrate() {
  auto version = first_row(statements_, "PRAGMA user_version", {},
                           [](const Statement& row) { return row.integer(0); });
  if (!version) return std::unexpected(version.error());
  if (version->value_or(0) >= kSchemaVersion) return {};
  for (const auto& added : kAddedColumns) {
    // SQLite has no "ADD COLUMN IF NOT EXISTS", and adding a column twice is an error, so its
    // presence is looked up first.
    auto present = first_row(
        statements_,
        std::string("SELECT 1 FROM pragma_table_info('") + added.table + "') WHERE name = ?",
        {std::string_view(added.column)}, [](const Statement&) { return 1; });
    if (!present) return std::unexpected(present.error());
    if (*present) continue;
    if (auto altered = statements_.run(added.alter, {}); !altered) return altered;
  }
  return statements_.run("PRAGMA user_version = " + std::to_string(kSchemaVersion), {});
}

// Finds the user of a phone, creating one with default columns if there is none. The UNIQUE phone
// makes the insert a no-op for a known number.
std::expected<std::string, std::string> BackendStore::user_for_phone(std::string_view phone) {
  auto inserted = statements_.run(
      "INSERT INTO users (phone) VALUES (?) ON CONFLICT (phone) DO NOTHING", {phone});
  if (!inserted) return std::unexpected(inserted.error());
  // The id is read back by phone because an insert that did nothing leaves
  // sqlite3_last_insert_rowid at some earlier row.
  auto id = first_row(statements_, "SELECT id FROM users WHERE phone = ?", {phone},
                      [](const Statement& row) { return std::to_string(row.integer(0)); });
  if (!id) return std::unexpected(id.error());
  if (!*id) return std::unexpected("user vanished");
  return **id;
}

// Unlike user_for_phone, this does not hand out an existing user: a phone already in use gives an
// empty optional and leaves that user's nickname and company untouched.
std::expected<std::optional<std::string>, std::string> BackendStore::create_account(
    std::string_view phone, std::string_view nickname, std::string_view company) {
  auto inserted = statements_.run(
      "INSERT INTO users (phone, nickname, company) VALUES (?, ?, ?) "
      "ON CONFLICT (phone) DO NOTHING",
      {phone, nickname, company});
  if (!inserted) return std::unexpected(inserted.error());
  // The conflict clause turns a taken phone into a successful statement with 0 changed rows, so
  // the count tells the two outcomes apart. It describes the connection's latest write, so no
  // other write may come in between.
  if (sqlite3_changes(db_.get()) != 1) return std::optional<std::string>();
  return std::to_string(sqlite3_last_insert_rowid(db_.get()));
}

// Answers from accounts_ when the user was read before, and otherwise reads the row and remembers
// it. The caller gets a copy, so later changes to the map do not reach it.
std::expected<std::optional<Account>, std::string> BackendStore::account(std::string_view user_id) {
  if (auto cached = accounts_.find(user_id); cached != accounts_.end()) {
    return std::optional(cached->second);
  }
  auto found =
      first_row(statements_, std::string("SELECT ") + kAccountColumns + " FROM users WHERE id = ?",
                {as_int(user_id)}, account_from);
  // A missing user is not remembered: create_account and user_for_phone do not clear the map, and
  // a remembered absence would hide the account they add.
  if (found && *found) accounts_.emplace(std::string(user_id), **found);
  return found;
}

// Matches the current phone, not the previous ones, and goes to the database without using or
// filling accounts_.
std::expected<std::optional<Account>, std::string> BackendStore::account_by_phone(
    std::string_view phone) {
  return first_row(statements_,
                   std::string("SELECT ") + kAccountColumns + " FROM users WHERE phone = ?",
                   {phone}, account_from);
}

// Changes just the fields that are set. An unset one is bound as NULL, and COALESCE(NULL,
// nickname) keeps the nickname; an empty string is a value and does overwrite. It follows that a
// storage limit can be replaced here but not put back to NULL. An unknown user changes no row and
// still counts as success.
std::expected<void, std::string> BackendStore::update_account(std::string_view user_id,
                                                              const AccountChanges& changes) {
  const auto text = [](const std::optional<std::string>& value) -> SqlValue {
    return value ? SqlValue(std::string_view(*value)) : SqlValue(std::nullopt);
  };
  const SqlValue limit = changes.storage_limit ? SqlValue(clamp_signed(*changes.storage_limit))
                                               : SqlValue(std::nullopt);
  // Cleared before the write, so a failed update costs no more than a fresh read. Emptying the
  // whole map also drops a user remembered under another spelling of the id, such as "07" beside
  // "7".
  accounts_.clear();
  return statements_.run(
      "UPDATE users SET nickname = COALESCE(?, nickname), "
      "company = COALESCE(?, company), storage_limit = COALESCE(?, storage_limit), "
      "master_key = COALESCE(?, master_key), "
      "wrapped_master_key = COALESCE(?, wrapped_master_key) WHERE id = ?",
      {text(changes.nickname), text(changes.company), limit, text(changes.master_key),
       text(changes.wrapped_master_key), as_int(user_id)});
}

// Gives false when the phone belongs to an account, the user's own current number included. The
// check comes first because the UNIQUE column would otherwise report a taken number as a database
// error.
std::expected<bool, std::string> BackendStore::change_phone(std::string_view user_id,
                                                            std::string_view phone) {
  auto taken = account_by_phone(phone);
  if (!taken) return std::unexpected(taken.error());
  if (*taken) return false;
  auto found = account(user_id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected("unknown user");
  std::vector<std::string> previous = (*found)->previous_phones;
  // A number the user returns to leaves the history, and the one given up joins it once. With
  // phone A and history [B], a change to B erases B, appends A and ends with phone B and history
  // [A].
  std::erase(previous, std::string(phone));
  if (std::ranges::find(previous, (*found)->phone) == previous.end()) {
    previous.push_back((*found)->phone);
  }
  const std::string previous_text = dump_json(Json(previous));
  // The history was worked out from a copy of the account, so the map can be emptied before the
  // write.
  accounts_.clear();
  auto changed = statements_.run("UPDATE users SET phone = ?, previous_phones = ? WHERE id = ?",
                                 {phone, previous_text, as_int(user_id)});
  if (!changed) return std::unexpected(changed.error());
  return true;
}

// One row stands for a user's installation. Registering it again replaces the public key and keeps
// the id, name and status, so heartbeats still point at the same device and a revoked one stays
// revoked.
std::expected<std::string, std::string> BackendStore::register_device(
    std::string_view user_id, std::string_view installation_id, std::string_view public_key) {
  devices_.clear();
  auto inserted = statements_.run(
      "INSERT INTO devices (user_id, installation_id, public_key) VALUES "
      "(?, ?, ?) ON CONFLICT (user_id, installation_id) DO UPDATE SET "
      "public_key = excluded.public_key",
      {as_int(user_id), installation_id, public_key});
  if (!inserted) return std::unexpected(inserted.error());
  // The statement may have updated an older row instead of inserting one, so the id is looked up
  // by the unique pair.
  auto id =
      first_row(statements_, "SELECT id FROM devices WHERE user_id = ? AND installation_id = ?",
                {as_int(user_id), installation_id},
                [](const Statement& row) { return std::to_string(row.integer(0)); });
  if (!id) return std::unexpected(id.error());
  if (!*id) return std::unexpected("device vanished");
  return **id;
}

// Nothing keeps two installations of a user from sharing a key; the lowest id then wins. The
// status is not looked at, so a revoked device is found as well and the caller has to check it.
std::expected<std::optional<DeviceRecord>, std::string> BackendStore::device_with_key(
    std::string_view user_id, std::string_view public_key) {
  return first_row(statements_,
                   std::string("SELECT ") + kDeviceColumns +
                       " FROM devices WHERE user_id = ? AND public_key = ? ORDER BY id LIMIT 1",
                   {as_int(user_id), public_key}, device_from);
}

std::expected<std::optional<DeviceRecord>, std::string> BackendStore::device(
    std::string_view user_id, std::string_view device_id) {
  // Both ids form the key, matching the two conditions of the query. With the device id alone, a
  // device remembered for its owner would also be returned for another user.
  const auto key = std::pair(std::string(user_id), std::string(device_id));
  if (auto cached = devices_.find(key); cached != devices_.end()) {
    return std::optional(cached->second);
  }
  auto found = first_row(
      statements_,
      std::string("SELECT ") + kDeviceColumns + " FROM devices WHERE id = ? AND user_id = ?",
      {as_int(device_id), as_int(user_id)}, device_from);
  if (found && *found) devices_.emplace(key, **found);
  return found;
}

// Lists revoked devices too, with their status, in order of id.
std::expected<std::vector<DeviceRecord>, std::string> BackendStore::devices(
    std::string_view user_id) {
  const std::string sql =
      std::string("SELECT ") + kDeviceColumns + " FROM devices WHERE user_id = ? ORDER BY id";
  auto query = statements_.prepare(sql, {as_int(user_id)});
  if (!query) return std::unexpected(query.error());
  std::vector<DeviceRecord> found;
  while (true) {
    auto row = query->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return found;
    // The row is copied out before the next step moves the statement on.
    found.push_back(device_from(*query));
  }
}

// Matches by device id alone, so the caller settles beforehand whose device it is. An unknown id
// changes nothing and still succeeds.
std::expected<void, std::string> BackendStore::set_device_name(std::string_view device_id,
                                                               std::string_view name) {
  devices_.clear();
  return statements_.run("UPDATE devices SET name = ? WHERE id = ?", {name, as_int(device_id)});
}

// Marks the row instead of deleting it, since heartbeats refer to it. Clearing devices_ makes the
// next device() call see the new status.
std::expected<bool, std::string> BackendStore::revoke_device(std::string_view user_id,
                                                             std::string_view device_id) {
  devices_.clear();
  auto revoked =
      statements_.run("UPDATE devices SET status = 'revoked' WHERE id = ? AND user_id = ?",
                      {as_int(device_id), as_int(user_id)});
  if (!revoked) return std::unexpected(revoked.error());
  // SQLite counts matched rows, even when the value stays the same, so revoking twice gives true
  // both times; false means the user has no such device.
  return sqlite3_changes(db_.get()) == 1;
}

// Gives true the first time a nonce is seen and false while it is remembered. The set answers
// whether it is known and the queue holds the order of age. Both live in memory, so a new store
// starts with none.
bool BackendStore::claim_nonce(std::string_view nonce,
                               std::chrono::steady_clock::duration remembered) {
  const auto now = std::chrono::steady_clock::now();
  // Claims are appended with a steady clock, so the oldest is in front and the loop can stop at
  // the first one still young enough. With 60 s remembered, a nonce claimed at second 0 is still
  // refused at second 60 and is free again just after.
  while (!nonces_by_age_.empty() && nonces_by_age_.front().first + remembered < now) {
    // Erased from the set first, because popping the queue destroys the text used to find it.
    nonces_.erase(nonces_by_age_.front().second);
    nonces_by_age_.pop_front();
  }
  // A refused repeat does not enter the queue, so it does not extend the time the nonce is
  // remembered.
  if (!nonces_.emplace(nonce).second) return false;
  nonces_by_age_.emplace_back(now, std::string(nonce));
  return true;
}

// Takes the stored used bytes and adds up the reservations of open uploads in the same query. With
// 100 bytes used and open uploads of 30 and 20, it gives 100 and 50. COALESCE is needed because
// SUM over no rows is NULL. An unknown user is an error here, not an empty result.
std::expected<Usage, std::string> BackendStore::usage(std::string_view user_id) {
  auto usage = first_row(statements_,
                         "SELECT used_bytes, (SELECT COALESCE(SUM(reserved_bytes), 0) FROM uploads "
                         "WHERE user_id = users.id AND state = 'open') FROM users WHERE id = ?",
                         {as_int(user_id)}, [](const Statement& row) {
                           return Usage{static_cast<std::uint64_t>(row.integer(0)),
                                        static_cast<std::uint64_t>(row.integer(1))};
                         });
  if (!usage) return std::unexpected(usage.error());
  if (!*usage) return std::unexpected("unknown user");
  return **usage;
}

// An open upload counts towards the reserved bytes of usage() from here on. A repeated upload id
// breaks the primary key and comes back as an error.
std::expected<void, std::string> BackendStore::add_upload(const UploadRecord& upload) {
  return statements_.run(
      "INSERT INTO uploads (upload_id, user_id, object_key, reserved_bytes, state) "
      "VALUES (?, ?, ?, ?, ?)",
      {upload.upload_id, as_int(upload.user_id), upload.key, clamp_signed(upload.reserved_bytes),
       state_name(upload.state)});
}

// Looks the upload up without a user; the record carries the owner's id for the caller to compare.
std::expected<std::optional<UploadRecord>, std::string> BackendStore::upload(
    std::string_view upload_id) {
  return first_row(
      statements_,
      "SELECT user_id, object_key, reserved_bytes, state FROM uploads WHERE upload_id = ?",
      {upload_id}, [&](const Statement& row) {
        return UploadRecord{std::string(upload_id), std::to_string(row.integer(0)), row.text(1),
                            static_cast<std::uint64_t>(row.integer(2)), state_from(row.text(3))};
      });
}

// Ends an open upload. Completing moves its reservation to the used bytes, aborting just drops it:
// with 100 used and 30 reserved, completed gives 130 and 0, aborted 100 and 0. The transaction
// keeps both updates together, so the bytes are not counted twice or lost between them.
std::expected<void, std::string> BackendStore::finish_upload(std::string_view upload_id,
                                                             UploadState state) {
  if (auto begun = statements_.run("BEGIN IMMEDIATE", {}); !begun) return begun;
  auto body = [&]() -> std::expected<void, std::string> {
    // Has to run before the state changes, since both subqueries look for an open upload. For one
    // already finished they give NULL, no user matches, and a repeated call does not add the bytes
    // again.
    if (state == UploadState::completed) {
      auto used = statements_.run(
          "UPDATE users SET used_bytes = used_bytes + (SELECT reserved_bytes FROM "
          "uploads WHERE upload_id = ? AND state = 'open') WHERE id = (SELECT "
          "user_id FROM uploads WHERE upload_id = ? AND state = 'open')",
          {upload_id, upload_id});
      if (!used) return used;
    }
    return statements_.run("UPDATE uploads SET state = ? WHERE upload_id = ? AND state = 'open'",
                           {state_name(state), upload_id});
  }();
  auto ended = statements_.run(body ? "COMMIT" : "ROLLBACK", {});
  // The failure that caused the rollback is reported, even if the rollback fails as well.
  if (!body) return body;
  return ended;
}

// Reports are added, not replaced, and latest_heartbeats picks the newest by id. It also has
// SQLite parse received_at, so the text must be in a form strftime understands.
std::expected<void, std::string> BackendStore::add_heartbeat(std::string_view user_id,
                                                             std::string_view device_id,
                                                             std::string_view report,
                                                             std::string_view received_at) {
  return statements_.run(
      "INSERT INTO heartbeats (user_id, device_id, report, received_at) "
      "VALUES (?, ?, ?, ?)",
      {as_int(user_id), as_int(device_id), report, received_at});
}

std::expected<std::uint64_t, std::string> BackendStore::heartbeat_count(std::string_view user_id) {
  auto count =
      first_row(statements_, "SELECT COUNT(*) FROM heartbeats WHERE user_id = ?", {as_int(user_id)},
                [](const Statement& row) { return static_cast<std::uint64_t>(row.integer(0)); });
  if (!count) return std::unexpected(count.error());
  return count->value_or(0);
}

// Creates or refreshes the record of an object key. An unknown key gets a new row, and a key held
// by another task gives an empty optional. Otherwise the id of the existing row is returned,
// whether or not its fields were updated.
std::expected<std::optional<std::string>, std::string> BackendStore::register_backup(
    std::string_view user_id, const BackupRecord& record, std::string_view item) {
  // add_backup does not enforce one row for a key; if there are several, the newest one decides.
  auto known = first_row(
      statements_,
      "SELECT id, task_id, status FROM backups WHERE user_id = ? AND oss_key = ? ORDER BY id DESC",
      {as_int(user_id), record.oss_key}, [](const Statement& row) {
        return std::tuple(std::to_string(row.integer(0)), row.text(1), row.text(2));
      });
  if (!known) return std::unexpected(known.error());
  if (!*known) {
    auto added = add_backup(user_id, record);
    if (!added) return std::unexpected(added.error());
    // The item is not part of BackupRecord, so add_backup leaves it empty and it is filled in
    // here.
    if (auto kept =
            statements_.run("UPDATE backups SET item = ? WHERE id = ?", {item, as_int(*added)});
        !kept) {
      return std::unexpected(kept.error());
    }
    return *added;
  }
  const auto& [id, task_id, status] = **known;
  if (task_id != record.task_id) return std::optional<std::string>();
  // A late "partial" report must not set back a record that has moved on. A "completed" row keeps
  // its status, sizes and item, and the caller still gets its id.
  if (record.status == "partial" && status != "partial") return id;
  // A completed row takes new sizes but keeps its status. The group decides for both retention
  // columns, which is why it is bound as the test of each CASE: without a group the stored tag
  // stays whole, and with one both halves are replaced together.
  auto updated = statements_.run(
      "UPDATE backups SET file_name = ?, file_size = ?, parts_total = ?, item = ?, "
      "status = CASE status WHEN 'completed' THEN status ELSE ? END, "
      "retention_installation = CASE ? WHEN '' THEN retention_installation ELSE ? END, "
      "retention_group = CASE ? WHEN '' THEN retention_group ELSE ? END WHERE id = ?",
      {record.file_name, clamp_signed(record.file_size), clamp_signed(record.parts_total), item,
       record.status, tag_group(record), tag_installation(record), tag_group(record),
       tag_group(record), as_int(id)});
  if (!updated) return std::unexpected(updated.error());
  return id;
}

// Inserts without looking for an earlier record of the same object key; register_backup does that
// check before it calls this.
std::expected<std::string, std::string> BackendStore::add_backup(std::string_view user_id,
                                                                 const BackupRecord& record) {
  const SqlValue completed_at = record.completed_at
                                    ? SqlValue(std::string_view(*record.completed_at))
                                    : SqlValue(std::nullopt);
  auto inserted = statements_.run(
      "INSERT INTO backups (user_id, file_name, oss_key, file_size, parts_total, status, "
      "completed_at, created_at, task_id, retention_installation, retention_group) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {as_int(user_id), record.file_name, record.oss_key, clamp_signed(record.file_size),
       clamp_signed(record.parts_total), record.status, completed_at, record.created_at,
       record.task_id, tag_installation(record), tag_group(record)});
  if (!inserted) return std::unexpected(inserted.error());
  return std::to_string(sqlite3_last_insert_rowid(db_.get()));
}

// The user is part of the condition, so another user's backup looks the same as one that does not
// exist.
std::expected<std::optional<BackupRecord>, std::string> BackendStore::backup(
    std::string_view user_id, std::string_view backup_id) {
  return first_row(
      statements_,
      std::string("SELECT ") + kBackupColumns + " FROM backups WHERE id = ? AND user_id = ?",
      {as_int(backup_id), as_int(user_id)}, backup_from);
}

// Completing twice keeps the first time: a row completed at t1 and completed again at t2 still
// says t1. A completed row that has no time yet takes the new one. False means the user has no
// such backup.
std::expected<bool, std::string> BackendStore::complete_backup(std::string_view user_id,
                                                               std::string_view backup_id,
                                                               std::string_view completed_at) {
  // SQLite works out all assignments from the old row, so the CASE sees the status from before
  // this update even though the same statement sets it.
  auto updated = statements_.run(
      "UPDATE backups SET completed_at = CASE status WHEN 'completed' THEN "
      "COALESCE(completed_at, ?) ELSE ? END, status = 'completed' "
      "WHERE id = ? AND user_id = ?",
      {completed_at, completed_at, as_int(backup_id), as_int(user_id)});
  if (!updated) return std::unexpected(updated.error());
  return sqlite3_changes(db_.get()) == 1;
}

// Removes the record together with the completed uploads under its key, and takes their bytes off
// the used total. Uploads still open are left alone with their reservations.
std::expected<bool, std::string> BackendStore::delete_backup(std::string_view user_id,
                                                             std::string_view backup_id) {
  auto found = backup(user_id, backup_id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return false;
  // A view into the record just read, which therefore has to stay alive until the queries below
  // are done.
  const std::string_view key = (*found)->oss_key;
  const std::int64_t user = as_int(user_id);
  if (auto begun = statements_.run("BEGIN IMMEDIATE", {}); !begun) {
    return std::unexpected(begun.error());
  }
  auto body = [&]() -> std::expected<void, std::string> {
    // Shared by the sum and the delete, so the bytes released are those of exactly the uploads
    // removed. The key "a/b/" covers "a/b/1" and "a/b/2", whereas "a/b" covers just the object
    // "a/b".
    const std::string completed_under =
        std::string("FROM uploads WHERE user_id = ? AND state = 'completed' AND ") + kUnderKey;
    // Runs before the delete, while the sizes can still be summed. With 100 used and uploads of 30
    // and 20, 50 remain; MAX stops at 0 if the sum exceeds the total, since usage() reads the
    // column as unsigned.
    auto released = statements_.run(
        "UPDATE users SET used_bytes = MAX(0, used_bytes - (SELECT COALESCE(SUM(reserved_bytes), "
        "0) " +
            completed_under + ")) WHERE id = ?",
        {user, key, key, key, key, user});
    if (!released) return released;
    auto forgotten = statements_.run("DELETE " + completed_under, {user, key, key, key, key});
    if (!forgotten) return forgotten;
    return statements_.run("DELETE FROM backups WHERE id = ? AND user_id = ?",
                           {as_int(backup_id), user});
  }();
  auto ended = statements_.run(body ? "COMMIT" : "ROLLBACK", {});
  if (!body) return std::unexpected(body.error());
  if (!ended) return std::unexpected(ended.error());
  return true;
}

// Counts completed backups for each pair of installation and group. Those without a tag share the
// pair of empty strings and form an entry of their own.
std::expected<std::vector<SourceCount>, std::string> BackendStore::completed_by_source(
    std::string_view user_id) {
  auto query = statements_.prepare(
      "SELECT retention_installation, retention_group, COUNT(*) FROM backups WHERE user_id = ? "
      "AND status = 'completed' GROUP BY retention_installation, retention_group "
      "ORDER BY retention_installation, retention_group",
      {as_int(user_id)});
  if (!query) return std::unexpected(query.error());
  std::vector<SourceCount> found;
  while (true) {
    auto row = query->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return found;
    found.push_back({query->text(0), query->text(1),
                     static_cast<std::uint64_t>(std::max<std::int64_t>(query->integer(2), 0))});
  }
}

std::expected<std::vector<HeartbeatReport>, std::string> BackendStore::latest_heartbeats(
    std::string_view user_id) {
  // The newest report of a device is the one with the highest id, so the order of arrival counts
  // and not the time in received_at. strftime('%s') turns that time into whole seconds since 1970:
  // "1970-01-01T00:01:40Z" becomes 100.
  auto query = statements_.prepare(
      "SELECT device_id, report, received_at, CAST(strftime('%s', received_at) AS INTEGER) "
      "FROM heartbeats WHERE id IN (SELECT MAX(id) FROM heartbeats "
      "WHERE user_id = ? GROUP BY device_id) ORDER BY device_id",
      {as_int(user_id)});
  if (!query) return std::unexpected(query.error());
  std::vector<HeartbeatReport> found;
  while (true) {
    auto row = query->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return found;
    found.push_back(
        {std::to_string(query->integer(0)), query->text(1), query->text(2),
         std::chrono::system_clock::time_point(std::chrono::seconds(query->integer(3)))});
  }
}

// Pages through the user's backups, newest first: offset 20 and limit 10 give the 21st to the
// 30th. An offset past the end gives an empty list.
std::expected<std::vector<BackupRecord>, std::string> BackendStore::backups(
    std::string_view user_id, std::uint64_t offset, std::uint64_t limit) {
  const std::string sql = std::string("SELECT ") + kBackupColumns +
                          " FROM backups WHERE user_id = ? ORDER BY id DESC LIMIT ? OFFSET ?";
  // SQLite treats a negative offset as 0, so an unclamped huge offset would wrap and return the
  // first page instead of nothing.
  auto query =
      statements_.prepare(sql, {as_int(user_id), clamp_signed(limit), clamp_signed(offset)});
  if (!query) return std::unexpected(query.error());
  std::vector<BackupRecord> found;
  while (true) {
    auto row = query->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return found;
    found.push_back(backup_from(*query));
  }
}

// Uses the same condition as backups(), whatever the status, so it is the total its pages add up
// to.
std::expected<std::uint64_t, std::string> BackendStore::backup_count(std::string_view user_id) {
  auto count =
      first_row(statements_, "SELECT COUNT(*) FROM backups WHERE user_id = ?", {as_int(user_id)},
                [](const Statement& row) { return static_cast<std::uint64_t>(row.integer(0)); });
  if (!count) return std::unexpected(count.error());
  return count->value_or(0);
}

}  // namespace veltrin::dev
