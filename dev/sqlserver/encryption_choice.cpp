/*
 * Decides the server's answer to the ENCRYPTION byte of PRELOGIN and what happens with TLS
 * afterwards, from the configured mode and the byte the client sent. The choice looks only at the
 * low bits of that byte, while the name for display uses all of it. The remaining functions map
 * modes and TLS uses to their names, and mode names back.
 */
#include "sqlserver/encryption_choice.h"

#include <cstdio>

namespace veltrin::dev::tds {
namespace {

// The high bit asks for client certificate authentication, on top of the level below it.
std::uint8_t level_of(std::uint8_t client) {
  // 0x81 becomes 1, so a client that also wants certificate authentication is treated like one
  // that sends ON.
  return client & 0x0F;
}

bool asks_for_tls(std::uint8_t client) {
  const std::uint8_t level = level_of(client);
  return level == kEncryptOn || level == kEncryptRequired;
}

}  // namespace

std::optional<EncryptionMode> encryption_mode_named(std::string_view name) {
  if (name == "tls") return EncryptionMode::tls;
  if (name == "login-only") return EncryptionMode::login_only;
  if (name == "not-supported") return EncryptionMode::not_supported;
  if (name == "broken-tls") return EncryptionMode::broken_tls;
  return std::nullopt;
}

std::string_view encryption_mode_name(EncryptionMode mode) {
  switch (mode) {
    case EncryptionMode::tls:
      return "tls";
    case EncryptionMode::login_only:
      return "login-only";
    case EncryptionMode::not_supported:
      return "not-supported";
    case EncryptionMode::broken_tls:
      return "broken-tls";
  }
  return "tls";
}

std::string_view tls_use_name(TlsUse use) {
  switch (use) {
    case TlsUse::none:
      return "none";
    case TlsUse::login:
      return "login";
    case TlsUse::connection:
      return "connection";
    case TlsUse::broken:
      return "broken";
  }
  return "none";
}

// In tls mode ON and REQ are both answered ON and encrypt the whole connection, NOT_SUP stays
// clear, and OFF or an unknown level gets TLS for the login. broken_tls gives the same answers but
// marks the handshake to fail. The other two modes ignore what the client sent.
EncryptionChoice choose_encryption(EncryptionMode mode, std::uint8_t client) {
  const bool clear_only = level_of(client) == kEncryptNotSupported;
  switch (mode) {
    case EncryptionMode::tls:
      if (asks_for_tls(client)) return {kEncryptOn, TlsUse::connection};
      if (clear_only) return {kEncryptNotSupported, TlsUse::none};
      return {kEncryptOff, TlsUse::login};
    case EncryptionMode::login_only:
      // FreeTDS sends NOT_SUP when told not to encrypt, yet still runs TLS for its login when
      // the answer is OFF; whether it does shows in its next packet.
      return {kEncryptOff, TlsUse::login};
    case EncryptionMode::not_supported:
      return {kEncryptNotSupported, TlsUse::none};
    case EncryptionMode::broken_tls:
      if (clear_only) return {kEncryptNotSupported, TlsUse::none};
      return {asks_for_tls(client) ? kEncryptOn : kEncryptOff, TlsUse::broken};
  }
  return {kEncryptNotSupported, TlsUse::none};
}

std::string encryption_byte_name(std::uint8_t value) {
  switch (value) {
    case kEncryptOff:
      return "OFF";
    case kEncryptOn:
      return "ON";
    case kEncryptNotSupported:
      return "NOT_SUP";
    case kEncryptRequired:
      return "REQ";
    default: {
      // Room for "0x", two digits and the terminator. A byte with the high bit set ends up here
      // too: 0x81 prints as "0x81", not as "ON".
      char text[8];
      std::snprintf(text, sizeof text, "0x%02x", value);
      return text;
    }
  }
}

}  // namespace veltrin::dev::tds
