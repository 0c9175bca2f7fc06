#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace veltrin {

// Where the storage client connects and how long it waits. Production keeps the defaults; tests
// point the client at the local stand-ins through the environment.
struct ClientEnvironment {
  std::string storage_domain = "aliyuncs.com";  // VELTRIN_STORAGE_DOMAIN
  std::optional<std::string> connect_to;  // VELTRIN_CONNECT_TO, as CURLOPT_CONNECT_TO takes it
  std::optional<std::string> ca_file;     // VELTRIN_CA_FILE
  double timeout_scale = 1.0;             // VELTRIN_TIMEOUT_SCALE, a positive decimal

  // At least one millisecond, so that a small scale never turns a time-out off.
  std::chrono::milliseconds scaled(std::chrono::milliseconds timeout) const;
};

// Reads the variables now; empty or unusable values keep the defaults.
ClientEnvironment read_client_environment();

// Read once, on first use, for the whole process.
const ClientEnvironment& client_environment();

}  // namespace veltrin
