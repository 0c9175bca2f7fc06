/*
 * Turns a database source into the settings of one connection attempt, and decides whether a
 * failed encrypted attempt may be repeated without encryption. The repeat needs three things,
 * tested in this order: the error text reads like a broken TLS handshake, the host is written as a
 * name of this computer, and that name resolves to loopback addresses alone. Name resolution comes
 * last, so other failures never cause a lookup.
 */
#include "db/mssql_target.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "util/text.h"

namespace veltrin {
namespace {

// Changes A to Z only, whatever the locale; the bytes of multi-byte UTF-8 characters pass through
// untouched.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return lower;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::string_view host_part(std::string_view host) {
  return host.substr(0, host.find('\\'));
}

// COMPUTERNAME where it is set (as on Windows), else the name the system gives itself.
std::optional<std::string> this_computer_name() {
  if (const char* value = std::getenv("COMPUTERNAME"); value != nullptr) {
    // A name that is not UTF-8 counts as no name; gethostname is not asked instead.
    if (first_invalid_utf8(value)) return std::nullopt;
    return std::string(value);
  }
  std::array<char, 256> name{};
  // The last byte is held back and stays zero, so even a truncated name is terminated.
  if (::gethostname(name.data(), name.size() - 1) != 0) return std::nullopt;
  return std::string(name.data());
}

// Every address the name stands for is this computer's: a connection to it cannot leave it.
bool resolves_only_to_loopback(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  bool loopback = found != nullptr;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      loopback = loopback && (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    } else if (a->ai_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      loopback = loopback && IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    } else {
      loopback = false;
    }
  }
  ::freeaddrinfo(found);
  return loopback;
}

}  // namespace

// With "db\SQL1" the host is "db", the instance "SQL1", and the source's port is not taken over:
// the client then asks SQL Browser for it.
MssqlTarget mssql_target(const DbSource& source, bool compat) {
  MssqlTarget target;
  const auto backslash = source.host.find('\\');
  if (backslash == std::string::npos) {
    target.host = source.host;
    target.port = source.port;
  } else {
    target.host = source.host.substr(0, backslash);
    target.instance = source.host.substr(backslash + 1);
  }
  target.auth = source.auth;
  target.encrypt = !compat;
  return target;
}

std::string mssql_address_host(const MssqlTarget& target) {
  // "[::1]" is how an IPv6 address is written beside a port, but no resolver takes the brackets.
  const std::string_view host = trim_chars(target.host, "[]");
  return host == "." ? std::string("localhost") : std::string(host);
}

// The error carries no code, so the kind and known phrases in its text must do.
bool is_tls_handshake_error(const MssqlError& error) {
  if (error.kind != MssqlError::Kind::connect) return false;
  const std::string lower = ascii_lower(error.text);
  constexpr std::array<std::string_view, 4> kSigns = {"tls handshake", "handshake eof",
                                                      "unexpected eof", "protocol version"};
  return std::ranges::any_of(kSigns, [&](std::string_view s) { return lower.contains(s); });
}

bool is_local_server(std::string_view host) {
  const std::string_view named = host_part(host);
  const std::string lower = ascii_lower(trim_chars(trim_unicode_whitespace(named), "[]"));
  constexpr std::array<std::string_view, 5> kLocal = {".", "::1", "(local)", "localhost",
                                                      "127.0.0.1"};
  if (std::ranges::find(kLocal, lower) != kLocal.end()) return true;
  const auto computer = this_computer_name();
  return computer &&
         iequals_ascii(trim_unicode_whitespace(*computer), trim_unicode_whitespace(named));
}

bool may_retry_without_encryption(const MssqlError& error, std::string_view host) {
  if (!is_tls_handshake_error(error) || !is_local_server(host)) return false;
  // The name alone is not enough: one that equals this computer's may resolve to another machine.
  MssqlTarget target;
  target.host = std::string(host.substr(0, host.find('\\')));
  // Resolves the same form of the name that the connection string uses, so "." is tested as
  // "localhost".
  return resolves_only_to_loopback(mssql_address_host(target));
}

}  // namespace veltrin
