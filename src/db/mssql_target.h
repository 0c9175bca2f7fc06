#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/db_source.h"
#include "db/mssql_error.h"

namespace veltrin {

// Where and how one connection attempt logs in.
struct MssqlTarget {
  std::string host;  // as stored, up to the first backslash
  std::optional<std::string> instance;
  // The stored port; none for a named instance, whose port SQL Browser tells.
  std::optional<std::uint16_t> port;
  DbAuth auth;
  // The normal attempt requires TLS for the whole connection; the compatibility attempt, made
  // only to this computer, announces that it has none.
  bool encrypt = true;
};

MssqlTarget mssql_target(const DbSource& source, bool compat);

// The host without brackets around it; "localhost" for ".".
std::string mssql_address_host(const MssqlTarget& target);

// Only a failed connection is one: its text, in lower case, names a broken TLS handshake.
bool is_tls_handshake_error(const MssqlError& error);

// The stored host (instance part included) names this computer: ".", "::1", "(local)",
// "localhost" or "127.0.0.1" in any case, blanks and brackets around them aside, or this
// computer's name (COMPUTERNAME, else the system's host name) in any case.
bool is_local_server(std::string_view host);

// A failed encrypted connection may be tried once more in clear: its TLS handshake broke, the
// host names this computer, and every address it resolves to is a loopback address.
bool may_retry_without_encryption(const MssqlError& error, std::string_view host);

}  // namespace veltrin
