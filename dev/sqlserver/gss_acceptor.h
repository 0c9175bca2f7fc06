#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "platform/gss_handles.h"
#include "sqlserver/wire_bytes.h"

namespace veltrin::dev::gss {

using platform::gss::Buffer;
using platform::gss::Context;
using platform::gss::Credential;
using platform::gss::Name;
using platform::gss::status_text;

// What one client token gave: the token for the client, if any, and, once the context is
// complete, who the client is.
struct AcceptStep {
  tds::Bytes reply;
  bool complete = false;
  std::string principal;  // "tester@VELTRIN.TEST"
};

// The server's side of one GSSAPI security context (Kerberos, as SQL Server's integrated logins
// carry it), with the keys of a keytab for any service principal in it.
class Acceptor {
 public:
  // `keytab` empty: the environment's (KRB5_KTNAME, else the system's).
  static std::expected<Acceptor, std::string> open(const std::string& keytab);

  std::expected<AcceptStep, std::string> step(std::span<const std::uint8_t> token);

 private:
  explicit Acceptor(Credential credential) : credential_(std::move(credential)) {}
  Credential credential_;  // none: the default acceptor credential
  Context context_;
};

}  // namespace veltrin::dev::gss
