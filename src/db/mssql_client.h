#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/db_source.h"
#include "db/mssql_error.h"
#include "db/mssql_target.h"

namespace veltrin {

// One logged-in connection to SQL Server, through FreeTDS's ODBC driver. Every operation opens
// its own and closes it by dropping it; a client is used by one thread at a time.
class MssqlClient {
 public:
  MssqlClient(MssqlClient&&) noexcept;
  MssqlClient& operator=(MssqlClient&&) noexcept;
  ~MssqlClient();

  // One attempt with the target's settings: TCP to the host (the instance's port from SQL
  // Browser for a named instance), then pre-login, TLS when the target encrypts, and login.
  static std::expected<MssqlClient, MssqlError> connect(const MssqlTarget& target);

  // The first column of the first row, as UTF-8 text; none for no row or NULL.
  std::expected<std::optional<std::string>, MssqlError> query_text(std::string_view sql);
  // The same, read as a signed 64-bit number.
  std::expected<std::optional<std::int64_t>, MssqlError> query_i64(std::string_view sql);
  // Runs the statement until the server has reported the end of all its results; a server error
  // fails it with the server's message. No time-out: a BACKUP takes as long as it takes.
  std::expected<void, MssqlError> execute(std::string_view sql);

 private:
  struct Handles;
  explicit MssqlClient(std::unique_ptr<Handles> handles);
  std::unique_ptr<Handles> handles_;
};

// The connection the rest of the program uses: encrypted, and for a server on this computer
// that breaks the TLS handshake, once more without encryption.
std::expected<MssqlClient, MssqlError> mssql_connect_with_fallback(const DbSource& source);

// A single attempt, normal (compat false) or without encryption (compat true).
std::expected<MssqlClient, MssqlError> mssql_connect_tcp(const DbSource& source, bool compat);

// `query_text` under the name the callers know.
std::expected<std::optional<std::string>, MssqlError> query_optional_text(MssqlClient& client,
                                                                          std::string_view sql);

}  // namespace veltrin
