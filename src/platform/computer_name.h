#pragma once

#include <string>

namespace veltrin::platform {

// The name this device shows to the user and the server: COMPUTERNAME, else HOSTNAME, else the
// system host name, else a generic "desktop device". Values are kept as given; one made only of
// white space counts as missing.
std::string computer_name();

}  // namespace veltrin::platform
