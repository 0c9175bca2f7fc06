#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrin::dev::tds {

// PRELOGIN's ENCRYPTION byte.
inline constexpr std::uint8_t kEncryptOff = 0;
inline constexpr std::uint8_t kEncryptOn = 1;
inline constexpr std::uint8_t kEncryptNotSupported = 2;
inline constexpr std::uint8_t kEncryptRequired = 3;

// How the stand-in treats encryption:
//   tls            as a server with a certificate: a client that asks gets TLS for the whole
//                  connection, one that sends OFF gets TLS for its LOGIN7 only
//   login-only     answers OFF to everyone: TLS for LOGIN7 only, then clear
//   not-supported  answers NOT_SUP: never TLS
//   broken-tls     agrees to TLS, then breaks every handshake; NOT_SUP clients get clear TDS
enum class EncryptionMode { tls, login_only, not_supported, broken_tls };

std::optional<EncryptionMode> encryption_mode_named(std::string_view name);
std::string_view encryption_mode_name(EncryptionMode mode);

// What the connection does with TLS once PRELOGIN is answered. For `login` the client decides:
// a handshake gets TLS for LOGIN7, a clear LOGIN7 is taken as it is.
enum class TlsUse { none, login, connection, broken };
std::string_view tls_use_name(TlsUse use);

struct EncryptionChoice {
  std::uint8_t answer;
  TlsUse tls;
};

EncryptionChoice choose_encryption(EncryptionMode mode, std::uint8_t client);

// "OFF", "ON", "NOT_SUP", "REQ", or the byte in hex for anything else.
std::string encryption_byte_name(std::uint8_t value);

}  // namespace veltrin::dev::tds
