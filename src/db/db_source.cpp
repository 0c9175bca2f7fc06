/*
 * Keeps the list of registered databases in one JSON file and converts each entry between the
 * file's form, with a protected password, and the in-memory form, with a clear one. Loading parses
 * the whole text into StoredSource records and then restores each login; saving protects each
 * login again and writes the whole list. The page's input goes through the same record reader as
 * the file's entries, steered by a RecordRules value, before it becomes a DbSource. A change holds
 * one process-wide mutex from load to save, while plain reads take no lock.
 */
#include "db/db_source.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <mutex>
#include <system_error>

#include "platform/data_protection.h"
#include "util/atomic_file.h"
#include "util/encoding.h"
#include "util/file_io.h"
#include "util/secret_bytes.h"
#include "util/text.h"
#include "util/uuid.h"

namespace veltrin {
namespace {

template <typename T>
using Result = std::expected<T, std::string>;

// Covers the whole buffer, so what a longer earlier value left there goes too.
void wipe_text(std::string& text) {
  // Growing to the present capacity does not reallocate, so the wipe hits the very buffer that
  // held the text. Clearing must come last, because the wipe covers only size() bytes.
  text.resize(text.capacity());
  secure_wipe(text.data(), text.size());
  text.clear();
}

// Held from the load to the save of every change, so that changes made at once by several
// commands do not undo each other.
std::mutex& changes_mutex() {
  // The mutex is not recursive. Code that already holds it must call save_locked, since
  // save_db_sources would lock it a second time.
  static std::mutex mutex;
  return mutex;
}

std::string invalid_utf8_text(std::size_t index) {
  return fmt::format("invalid utf-8 sequence from index {}", index);
}

// ---- The record both the file's entries and the page's input are read into.

constexpr std::size_t kFieldCount = 13;
// The array form must hold the values up to the protected password or password.
constexpr std::size_t kArrayRequired = 8;

using FieldNames = std::array<std::string_view, kFieldCount>;

// A key's position is its field index: set_field's cases and the bits of RecordRules::required
// count the same way. Reordering or inserting a key means changing both key lists and both of
// those together.
constexpr FieldNames kStoredKeys = {"id",
                                    "name",
                                    "host",
                                    "port",
                                    "database",
                                    "authKind",
                                    "username",
                                    "protectedPassword",
                                    "scheduleEnabled",
                                    "scheduleFreq",
                                    "scheduleHour",
                                    "scheduleMinute",
                                    "intervalMinutes"};
// Same order as kStoredKeys; only the names at 5 and 7 differ, where the input has authType and a
// clear password.
constexpr FieldNames kInputKeys = {"id",
                                   "name",
                                   "host",
                                   "port",
                                   "database",
                                   "authType",
                                   "username",
                                   "password",
                                   "scheduleEnabled",
                                   "scheduleFreq",
                                   "scheduleHour",
                                   "scheduleMinute",
                                   "intervalMinutes"};

// The keys are held by reference, so the array must outlive the rules; both arrays used here are
// namespace constants.
struct RecordRules {
  std::string_view type_name;
  const FieldNames& keys;
  // The fields an object must name (bit i for field i): name, host, database and the login kind,
  // and for the file's entries the id.
  std::bitset<kFieldCount> required;
  // Input only: an id or a port given as null counts as not given.
  bool nullable_id_and_port;
};

// Read from the right, the set bits are 0, 1, 2, 4 and 5. Bit 3, the port, is clear, so an entry
// without a port is accepted and read_stored_source fills in 1433.
const RecordRules kStoredRules{"StoredSource", kStoredKeys, 0b0'0000'0011'0111, false};
// Bit 0 is clear as well: input without an id is accepted, and source_from_input then makes one.
const RecordRules kInputRules{"DbSourceInput", kInputKeys, 0b0'0000'0011'0110, true};

// Landing place for one record while it is read. It cannot be copied, so the secret has a single
// holder here, and the destructor wipes that secret even when reading stops halfway with an error.
struct SourceFields {
  std::optional<std::string> id;
  std::string name;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string database;
  std::string login_kind;
  std::optional<std::string> username;
  // The base64 of the protected password in the file; the clear password in the input.
  std::optional<std::string> secret;
  SourceSchedule schedule;

  SourceFields() = default;
  SourceFields(const SourceFields&) = delete;
  SourceFields& operator=(const SourceFields&) = delete;
  ~SourceFields() {
    if (secret) wipe_text(*secret);
  }
};

// On a refusal `out` keeps its earlier value; the reader's reason goes up unchanged.
Result<void> set_text(std::string& out, const Json& value) {
  auto text = json_to_text(value);
  if (!text) return std::unexpected(text.error());
  out = std::move(*text);
  return {};
}

// Null leaves `out` as it was, which is empty for a fresh record. The string is emplaced before
// the value is read, so a refused value leaves an empty string behind; read_fields' callers drop
// the record in that case.
Result<void> set_optional_text(std::optional<std::string>& out, const Json& value) {
  if (value.is_null()) return {};
  return set_text(out.emplace(), value);
}

// Only the 32-bit range is checked. An hour of 99 is stored as 99 and written back as 99;
// source_schedule brings it down to 23 when a timer is made.
Result<void> set_u32(std::uint32_t& out, const Json& value) {
  auto n = json_to_unsigned(value, 0xffffffffu, "u32");
  if (!n) return std::unexpected(n.error());
  out = static_cast<std::uint32_t>(*n);
  return {};
}

// A port above 65535 is refused rather than cut to 16 bits. Null means "not given" only for the
// page's input; in a stored entry it goes to the number reader like any other value.
Result<void> set_port(std::optional<std::uint16_t>& out, const Json& value, bool nullable) {
  if (nullable && value.is_null()) return {};
  auto n = json_to_unsigned(value, 0xffff, "u16");
  if (!n) return std::unexpected(n.error());
  out = static_cast<std::uint16_t>(*n);
  return {};
}

// `index` is the position in the key lists, the same for both record kinds. The default case
// stands for index 12, the last one.
Result<void> set_field(SourceFields& f, std::size_t index, const Json& value,
                       const RecordRules& rules) {
  switch (index) {
    case 0:
      if (rules.nullable_id_and_port) return set_optional_text(f.id, value);
      return set_text(f.id.emplace(), value);
    case 1:
      return set_text(f.name, value);
    case 2:
      return set_text(f.host, value);
    case 3:
      return set_port(f.port, value, rules.nullable_id_and_port);
    case 4:
      return set_text(f.database, value);
    case 5:
      return set_text(f.login_kind, value);
    case 6:
      return set_optional_text(f.username, value);
    case 7:
      return set_optional_text(f.secret, value);
    case 8: {
      auto enabled = json_to_boolean(value);
      if (!enabled) return std::unexpected(enabled.error());
      f.schedule.enabled = *enabled;
      return {};
    }
    case 9:
      return set_text(f.schedule.freq, value);
    case 10:
      return set_u32(f.schedule.hour, value);
    case 11:
      return set_u32(f.schedule.minute, value);
    default:
      return set_u32(f.schedule.interval_minutes, value);
  }
}

// Fills `fields` from an object or an array. Arrays are checked by length, with at least eight
// values, which covers every required index since the highest is 5. Objects pass 0 there and rely
// on the check of `seen` below.
Result<void> read_fields(const Json& value, const RecordRules& rules, SourceFields& fields) {
  std::bitset<kFieldCount> seen;
  auto read =
      read_json_record(value, rules.type_name, rules.keys, value.is_array() ? kArrayRequired : 0,
                       [&](std::size_t i, const Json& field) {
                         // Marked before the value is converted, so `seen` records that a key was
                         // present, whatever its value.
                         seen.set(i);
                         return set_field(fields, i, field, rules);
                       });
  if (!read) return read;
  // Reports the first gap in key order: an object lacking both host and database gives "missing
  // field `host`".
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (rules.required[i] && !seen[i]) {
      return std::unexpected(fmt::format("missing field `{}`", rules.keys[i]));
    }
  }
  return {};
}

// The id can be dereferenced because the stored rules require field 0 and set_field emplaces it
// for them. Moving the secret out is fine: the destructor of `f` wipes whatever the move left
// behind.
Result<StoredSource> read_stored_source(const Json& value) {
  SourceFields f;
  if (auto read = read_fields(value, kStoredRules, f); !read) return std::unexpected(read.error());
  return StoredSource{std::move(*f.id),      std::move(f.name),     std::move(f.host),
                      f.port.value_or(1433), std::move(f.database), std::move(f.login_kind),
                      std::move(f.username), std::move(f.secret),   std::move(f.schedule)};
}

// The keys must match kStoredKeys, or the next load will not find the fields. An absent user name
// or password is written as null, which set_optional_text reads back as absent.
Json stored_source_to_json(const StoredSource& s) {
  const auto optional_text = [](const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
  };
  Json out = Json::object();
  out["id"] = s.id;
  out["name"] = s.name;
  out["host"] = s.host;
  out["port"] = s.port;
  out["database"] = s.database;
  out["authKind"] = s.auth_kind;
  out["username"] = optional_text(s.username);
  out["protectedPassword"] = optional_text(s.protected_password);
  out["scheduleEnabled"] = s.schedule.enabled;
  out["scheduleFreq"] = s.schedule.freq;
  out["scheduleHour"] = s.schedule.hour;
  out["scheduleMinute"] = s.schedule.minute;
  out["intervalMinutes"] = s.schedule.interval_minutes;
  return out;
}

// One bad entry refuses the whole text. Entries are counted from 1 in the message, so a fault at
// index 1 reads "in entry 2".
Result<std::vector<StoredSource>> parse_stored_sources(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return std::unexpected(value.error());
  if (!value->is_array()) return std::unexpected(invalid_type_text(*value, "a sequence"));
  std::vector<StoredSource> stored;
  stored.reserve(value->size());
  for (std::size_t i = 0; i < value->size(); ++i) {
    auto entry = read_stored_source((*value)[i]);
    if (!entry) return std::unexpected(fmt::format("{} in entry {}", entry.error(), i + 1));
    stored.push_back(std::move(*entry));
  }
  return stored;
}

// Undoes protect_db_password's two steps in reverse: base64 first, then the platform's protection.
// The result must be valid UTF-8, otherwise it is refused with the index of the first bad byte.
Result<std::string> unprotect_password(const std::string& protected_text) {
  auto blob = base64_decode(protected_text);
  if (!blob) return std::unexpected("解析数据库密码失败: " + blob.error());
  auto plain = platform::dpapi_unprotect(*blob);
  if (!plain) return std::unexpected("解密数据库密码失败: " + plain.error().text);
  const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
  if (auto bad = first_invalid_utf8(text)) {
    return std::unexpected("数据库密码编码错误: " + invalid_utf8_text(*bad));
  }
  return std::string(text);
}

// The caller must hold changes_mutex. Every entry is protected and added to the JSON before the
// write begins, so a password that cannot be protected leaves the present file as it was.
Result<void> save_locked(const std::filesystem::path& folder,
                         const std::vector<DbSource>& sources) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected("创建数据目录失败: " + ec.message());
  Json entries = Json::array();
  for (const DbSource& source : sources) {
    auto stored = protect_db_password(source);
    if (!stored) return std::unexpected(stored.error());
    entries.push_back(stored_source_to_json(*stored));
  }
  // Owner-only: the protected passwords are no business of other local accounts.
  auto written = write_file_atomic(db_sources_file(folder), dump_json_pretty(entries), 0600);
  if (!written) return std::unexpected("写入数据源失败: " + written.error());
  return {};
}

// The outer result carries a read failure, the inner optional tells whether the file exists. Only
// an absent file gives an empty list; one that exists but has no content still goes to the JSON
// parser.
Result<std::vector<StoredSource>> load_stored_sources(const std::filesystem::path& folder) {
  auto text = read_file_if_present(db_sources_file(folder));
  if (!text) return std::unexpected("读取数据源失败: " + text.error());
  if (!*text) return std::vector<StoredSource>{};
  if (auto bad = first_invalid_utf8(**text)) {
    return std::unexpected("读取数据源失败: stream did not contain valid UTF-8 at index " +
                           std::to_string(*bad));
  }
  auto stored = parse_stored_sources(**text);
  if (!stored) return std::unexpected("解析数据源失败: " + stored.error());
  return stored;
}

}  // namespace

// The old password is wiped first because assigning a longer one may free its buffer with the text
// still in it. Without the self check, the wipe would erase the value about to be copied.
SqlLogin& SqlLogin::operator=(const SqlLogin& other) {
  if (this != &other) {
    wipe_text(password);
    username = other.username;
    password = other.password;
  }
  return *this;
}

// A short password may be copied rather than handed over, leaving its characters in `other`; they
// go when that login is destroyed.
SqlLogin& SqlLogin::operator=(SqlLogin&& other) noexcept {
  if (this != &other) {
    wipe_text(password);
    username = std::move(other.username);
    password = std::move(other.password);
  }
  return *this;
}

SqlLogin::~SqlLogin() {
  wipe_text(password);
}

DbSourceInput::~DbSourceInput() {
  if (password) wipe_text(*password);
}

std::filesystem::path db_sources_file(const std::filesystem::path& folder) {
  return folder / kDbSourcesFileName;
}

// A partial list would be harmful here: the changes below save what this returns, so a skipped
// entry would vanish from the file.
Result<std::vector<DbSource>> load_db_sources(const std::filesystem::path& folder) {
  auto stored = load_stored_sources(folder);
  if (!stored) return std::unexpected(stored.error());
  std::vector<DbSource> sources;
  sources.reserve(stored->size());
  for (const StoredSource& entry : *stored) {
    auto source = unprotect_db_password(entry);
    if (!source) return std::unexpected(source.error());
    sources.push_back(std::move(*source));
  }
  return sources;
}

// A login that cannot be restored, or one of unknown kind, does not stop the schedules from
// loading. The entry must still parse as a record.
Result<std::vector<DbSourceSchedule>> load_db_schedules(const std::filesystem::path& folder) {
  auto stored = load_stored_sources(folder);
  if (!stored) return std::unexpected(stored.error());
  std::vector<DbSourceSchedule> schedules;
  schedules.reserve(stored->size());
  for (StoredSource& entry : *stored)
    schedules.push_back({std::move(entry.id), std::move(entry.schedule)});
  return schedules;
}

// The lock covers only the write. A list loaded earlier by the caller replaces any change made in
// between; upsert_db_source and update_db_source load under the lock instead.
Result<void> save_db_sources(const std::filesystem::path& folder,
                             const std::vector<DbSource>& sources) {
  std::lock_guard lock(changes_mutex());
  return save_locked(folder, sources);
}

// Every login is restored before the search, so an unreadable password in another source fails
// this lookup too. No match is a success holding nullopt.
Result<std::optional<DbSource>> find_db_source(const std::filesystem::path& folder,
                                               std::string_view id) {
  auto sources = load_db_sources(folder);
  if (!sources) return std::unexpected(sources.error());
  for (DbSource& source : *sources) {
    if (source.id == id) return std::optional<DbSource>(std::move(source));
  }
  return std::optional<DbSource>();
}

Result<void> upsert_db_source(const std::filesystem::path& folder, const DbSource& source) {
  std::lock_guard lock(changes_mutex());
  auto sources = load_db_sources(folder);
  if (!sources) return std::unexpected(sources.error());
  const auto same = std::ranges::find(*sources, source.id, &DbSource::id);
  if (same != sources->end()) {
    *same = source;
  } else {
    sources->push_back(source);
  }
  return save_locked(folder, *sources);
}

Result<bool> delete_db_source(const std::filesystem::path& folder, std::string_view id) {
  std::lock_guard lock(changes_mutex());
  auto sources = load_db_sources(folder);
  if (!sources) return std::unexpected(sources.error());
  if (std::erase_if(*sources, [&](const DbSource& s) { return s.id == id; }) == 0) return false;
  if (auto saved = save_locked(folder, *sources); !saved) return std::unexpected(saved.error());
  return true;
}

// `change` runs with changes_mutex held, so it must not call any function here that saves, deletes
// or updates. If the save fails, the changed copy is dropped and the error returned.
Result<std::optional<DbSource>> update_db_source(const std::filesystem::path& folder,
                                                 std::string_view id,
                                                 const std::function<void(DbSource&)>& change) {
  std::lock_guard lock(changes_mutex());
  auto sources = load_db_sources(folder);
  if (!sources) return std::unexpected(sources.error());
  const auto found = std::ranges::find(*sources, id, &DbSource::id);
  if (found == sources->end()) return std::optional<DbSource>();
  change(*found);
  if (auto saved = save_locked(folder, *sources); !saved) return std::unexpected(saved.error());
  return std::optional<DbSource>(*found);
}

// Starts out as a Windows entry without user name or password; only a SQL login overwrites those
// three fields.
Result<StoredSource> protect_db_password(const DbSource& source) {
  StoredSource stored{source.id, source.name,  source.host,  source.port,    source.database,
                      "windows", std::nullopt, std::nullopt, source.schedule};
  const auto* login = std::get_if<SqlLogin>(&source.auth);
  if (login == nullptr) return stored;
  // An empty password is protected too: every SQL login carries a protected password.
  auto blob = platform::dpapi_protect(as_bytes(login->password));
  if (!blob) return std::unexpected("加密数据库密码失败: " + blob.error().text);
  stored.auth_kind = "sql";
  stored.username = login->username;
  stored.protected_password = base64_encode(*blob);
  return stored;
}

// The inverse of protect_db_password; the two kind texts must stay the same in both. A "sql" entry
// without a user name or password is accepted with empty ones, and the next save gives it a
// protected password.
Result<DbSource> unprotect_db_password(const StoredSource& stored) {
  DbSource source{stored.id,       stored.name,    stored.host,    stored.port,
                  stored.database, WindowsLogin{}, stored.schedule};
  if (stored.auth_kind == "windows") return source;
  if (stored.auth_kind != "sql") return std::unexpected("未知认证类型: " + stored.auth_kind);
  SqlLogin login;
  login.username = stored.username.value_or("");
  if (stored.protected_password) {
    auto password = unprotect_password(*stored.protected_password);
    if (!password) return std::unexpected(password.error());
    login.password = std::move(*password);
  }
  source.auth = std::move(login);
  return source;
}

// The port stays optional and the login kind unchecked; source_from_input settles both.
Result<DbSourceInput> read_db_source_input(const Json& value) {
  SourceFields f;
  if (auto read = read_fields(value, kInputRules, f); !read) return std::unexpected(read.error());
  DbSourceInput input;
  input.id = std::move(f.id);
  input.name = std::move(f.name);
  input.host = std::move(f.host);
  input.port = f.port;
  input.database = std::move(f.database);
  input.auth_type = std::move(f.login_kind);
  input.username = std::move(f.username);
  input.password = std::move(f.secret);
  input.schedule = std::move(f.schedule);
  return input;
}

// A default DbAuth is a WindowsLogin, the variant's first alternative, so "windows" needs no
// branch and any user name or password sent with it is ignored. For "sql" a missing password
// becomes an empty one; the stored password is not looked up here.
Result<DbSource> source_from_input(const DbSourceInput& input) {
  DbAuth auth;
  if (input.auth_type == "sql") {
    auth = SqlLogin(input.username.value_or(""), input.password.value_or(""));
  } else if (input.auth_type != "windows") {
    return std::unexpected("未知认证类型: " + input.auth_type);
  }
  return DbSource{input.id ? *input.id : new_uuid_v4(),
                  input.name,
                  input.host,
                  input.port.value_or(1433),
                  input.database,
                  std::move(auth),
                  input.schedule};
}

// Uses the input's key names, such as authType rather than the file's authKind. The user name is
// null for Windows authentication.
Json db_source_view(const DbSource& source) {
  const auto* login = std::get_if<SqlLogin>(&source.auth);
  Json view = Json::object();
  view["id"] = source.id;
  view["name"] = source.name;
  view["host"] = source.host;
  view["port"] = source.port;
  view["database"] = source.database;
  view["authType"] = login ? "sql" : "windows";
  view["username"] = login ? Json(login->username) : Json(nullptr);
  view["scheduleEnabled"] = source.schedule.enabled;
  view["scheduleFreq"] = source.schedule.freq;
  view["scheduleHour"] = source.schedule.hour;
  view["scheduleMinute"] = source.schedule.minute;
  view["intervalMinutes"] = source.schedule.interval_minutes;
  return view;
}

}  // namespace veltrin
