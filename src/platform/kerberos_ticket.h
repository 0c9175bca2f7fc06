#pragma once

#include <expected>
#include <string>

namespace veltrin::platform {

// Integrated Windows authentication is Kerberos here: it needs credentials of the account that
// runs the program (a ticket from kinit or the desktop's login). Without them the driver only
// says that it could not connect; this says why.
std::expected<void, std::string> kerberos_credentials_available();

}  // namespace veltrin::platform
