#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/json.h"

namespace veltrin {

inline constexpr std::string_view kDbSourcesFileName = "db_sources.json";

// Integrated Windows authentication of the account that runs the program.
struct WindowsLogin {
  friend bool operator==(const WindowsLogin&, const WindowsLogin&) = default;
};

// A SQL Server login. The password is clear text: it only ever lives in memory, and every copy
// wipes its buffer when dropped.
struct SqlLogin {
  std::string username;
  std::string password;

  SqlLogin() = default;
  SqlLogin(std::string user, std::string secret)
      : username(std::move(user)), password(std::move(secret)) {}
  SqlLogin(const SqlLogin&) = default;
  SqlLogin(SqlLogin&&) noexcept = default;
  SqlLogin& operator=(const SqlLogin& other);
  SqlLogin& operator=(SqlLogin&& other) noexcept;
  ~SqlLogin();

  friend bool operator==(const SqlLogin&, const SqlLogin&) = default;
};

using DbAuth = std::variant<WindowsLogin, SqlLogin>;

// A source's own backup schedule, held as the user set it; the scheduler limits the numbers.
struct SourceSchedule {
  bool enabled = false;
  std::string freq = "daily";
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  std::uint32_t interval_minutes = 60;

  friend bool operator==(const SourceSchedule&, const SourceSchedule&) = default;
};

// A SQL Server database registered for backup, with its login in clear.
struct DbSource {
  std::string id;
  std::string name;
  // "host\instance" names a named instance.
  std::string host;
  std::uint16_t port = 1433;
  std::string database;
  DbAuth auth;
  SourceSchedule schedule;

  friend bool operator==(const DbSource&, const DbSource&) = default;
};

// One element of the sources file: the login as its kind, a user name and the protected
// password in base64 (both absent for Windows authentication).
struct StoredSource {
  std::string id;
  std::string name;
  std::string host;
  std::uint16_t port = 1433;
  std::string database;
  std::string auth_kind;
  std::optional<std::string> username;
  std::optional<std::string> protected_password;
  SourceSchedule schedule;
};

// A source as the page sends it: no id asks for a new one, no port means 1433.
struct DbSourceInput {
  std::optional<std::string> id;
  std::string name;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string database;
  std::string auth_type;
  std::optional<std::string> username;
  std::optional<std::string> password;
  SourceSchedule schedule;

  DbSourceInput() = default;
  DbSourceInput(const DbSourceInput&) = default;
  DbSourceInput(DbSourceInput&&) noexcept = default;
  DbSourceInput& operator=(const DbSourceInput&) = delete;
  DbSourceInput& operator=(DbSourceInput&&) = delete;
  ~DbSourceInput();
};

// The file operations below take the application data folder; the file is
// `folder`/db_sources.json, read whole by every operation and rewritten whole by every change.
// An absent file is an empty list. Failures are the Chinese texts the page shows.
std::filesystem::path db_sources_file(const std::filesystem::path& folder);

// Fails as a whole when the file cannot be read or parsed or when any entry's login cannot be
// restored; no partial list.
std::expected<std::vector<DbSource>, std::string> load_db_sources(
    const std::filesystem::path& folder);
// A source's id and schedule: all its timer needs.
struct DbSourceSchedule {
  std::string id;
  SourceSchedule schedule;

  friend bool operator==(const DbSourceSchedule&, const DbSourceSchedule&) = default;
};

// The sources' ids and schedules in file order, read without restoring any login: the timers
// never wait for the protection key, which a desktop keyring may hold back while it asks for
// its password.
std::expected<std::vector<DbSourceSchedule>, std::string> load_db_schedules(
    const std::filesystem::path& folder);
// Replaces the file (owner-only, atomically) with the list; nothing is written when a password
// cannot be protected.
std::expected<void, std::string> save_db_sources(const std::filesystem::path& folder,
                                                 const std::vector<DbSource>& sources);
// The first source with that id.
std::expected<std::optional<DbSource>, std::string> find_db_source(
    const std::filesystem::path& folder, std::string_view id);
// Replaces the first source with the same id in its place, else appends.
std::expected<void, std::string> upsert_db_source(const std::filesystem::path& folder,
                                                  const DbSource& source);
// Removes every source with that id; false, and nothing written, when there was none.
std::expected<bool, std::string> delete_db_source(const std::filesystem::path& folder,
                                                  std::string_view id);
// Applies `change` to the first source with that id and saves it in its place; nullopt, and
// nothing written, when there is none. Changes of the file are serialised within the process,
// so a change never brings back a source that a concurrent delete removed.
std::expected<std::optional<DbSource>, std::string> update_db_source(
    const std::filesystem::path& folder, std::string_view id,
    const std::function<void(DbSource&)>& change);

std::expected<StoredSource, std::string> protect_db_password(const DbSource& source);
std::expected<DbSource, std::string> unprotect_db_password(const StoredSource& source);

// The page's "input" argument: an object (other keys ignored) or an array of the 13 values, of
// which the last five may be left off. A refusal is the reader's reason, not a Chinese text.
std::expected<DbSourceInput, std::string> read_db_source_input(const Json& value);
std::expected<DbSource, std::string> source_from_input(const DbSourceInput& input);
// What the page may see of a source: everything but the password.
Json db_source_view(const DbSource& source);

}  // namespace veltrin
