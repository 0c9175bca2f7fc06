/*
 * Accepts one client's security context through GSSAPI, one token at a time. Acceptor::open
 * settles which credential is used; step() is then called with each client token until it reports
 * complete, at which point it also gives the client's name. The context handle stays in the
 * Acceptor between steps, so one object belongs to one login.
 */
#include "sqlserver/gss_acceptor.h"

#include <gssapi/gssapi_ext.h>

#include <string_view>

namespace veltrin::dev::gss {
namespace {

using Failure = std::unexpected<std::string>;

std::string_view text_of(const Buffer& buffer) {
  const auto bytes = buffer.bytes();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::expected<std::string, std::string> display(gss_name_t name) {
  OM_uint32 minor = 0;
  Buffer text;
  const OM_uint32 major = gss_display_name(&minor, name, text.out(), nullptr);
  if (GSS_ERROR(major)) return Failure(status_text("gss_display_name", major, minor));
  return std::string(text_of(text));
}

}  // namespace

std::expected<Acceptor, std::string> Acceptor::open(const std::string& keytab) {
  Credential credential;
  if (keytab.empty()) return Acceptor(std::move(credential));
  gss_key_value_element_desc element{"keytab", keytab.c_str()};
  const gss_key_value_set_desc store{1, &element};
  OM_uint32 minor = 0;
  // GSS_C_NO_NAME leaves the service principal open, so whichever keys the keytab holds can serve.
  const OM_uint32 major =
      gss_acquire_cred_from(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_ACCEPT,
                            &store, credential.address(), nullptr, nullptr);
  if (GSS_ERROR(major)) return Failure(status_text("acquire keytab " + keytab, major, minor));
  return Acceptor(std::move(credential));
}

std::expected<AcceptStep, std::string> Acceptor::step(std::span<const std::uint8_t> token) {
  // gss_buffer_desc takes a non-const pointer even for input, hence the cast.
  gss_buffer_desc input{token.size(), const_cast<std::uint8_t*>(token.data())};
  Name client;
  Buffer output;
  OM_uint32 minor = 0;
  const OM_uint32 major = gss_accept_sec_context(
      &minor, context_.address(), credential_.get(), &input, GSS_C_NO_CHANNEL_BINDINGS,
      client.address(), nullptr, output.out(), nullptr, nullptr, nullptr);
  if (GSS_ERROR(major)) return Failure(status_text("gss_accept_sec_context", major, minor));
  AcceptStep step{tds::Bytes(output.bytes().begin(), output.bytes().end()), false, ""};
  // The exchange goes on: the reply is returned with complete still false, and the name is read
  // once the context is established.
  if (major & GSS_S_CONTINUE_NEEDED) return step;
  auto principal = display(client.get());
  if (!principal) return Failure(principal.error());
  step.complete = true;
  step.principal = std::move(*principal);
  return step;
}

}  // namespace veltrin::dev::gss
