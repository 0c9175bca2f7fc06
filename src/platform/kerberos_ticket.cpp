/*
 * Asks GSSAPI for the default initiator credentials and releases them again on return; only
 * success, or the library's messages for the failure, reaches the caller.
 */
#include "platform/kerberos_ticket.h"

#include "platform/gss_handles.h"

namespace veltrin::platform {

std::expected<void, std::string> kerberos_credentials_available() {
  OM_uint32 minor = 0;
  gss::Credential credentials;
  const OM_uint32 major =
      gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_INITIATE,
                       credentials.address(), nullptr, nullptr);
  if (!GSS_ERROR(major)) return {};
  return std::unexpected(gss::status_text("", major, minor));
}

}  // namespace veltrin::platform
