#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sqlserver/connection_log.h"
#include "sqlserver/file_holds.h"
#include "sqlserver/sql_scenario.h"
#include "sqlserver/tls_session.h"

namespace veltrin::dev {

// What every connection of one stand-in shares.
struct SessionSetup {
  const tds::TlsContext* tls = nullptr;
  std::function<SqlScenario()> scenario;  // the current one, read afresh at each step
  FileHolds* holds = nullptr;
  std::string server_name;
  std::function<bool()> stopping;  // the stand-in is stopping: end every wait
};

// Serves one client connection from PRELOGIN to its end, noting what happens in `record`.
// Returns why the connection ended.
std::string serve_connection(int socket, std::uint16_t spid, const SessionSetup& setup,
                             ConnectionRecord& record);

}  // namespace veltrin::dev
