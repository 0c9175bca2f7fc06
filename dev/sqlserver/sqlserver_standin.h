#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "sqlserver/sql_scenario.h"
#include "util/json.h"

namespace veltrin::dev {

struct SqlServerConfig {
  std::filesystem::path cert_file;  // PEM; clients take it unverified, as they do SQL Server's
  std::filesystem::path key_file;
  std::filesystem::path backup_folder;  // the default backup path; made when missing
  int port = 0;                         // TDS over TCP; 0: any free loopback port
  int browser_port = 0;                 // SQL Browser over UDP
  int control_port = 0;                 // HTTP
};

// SQL Server as the backup client sees it: TDS 7.4 on TCP loopback (PRELOGIN with TLS, LOGIN7
// with a SQL login or Kerberos through GSSAPI, SQL batches and sp_executesql), a SQL Browser on
// UDP, and a control server on HTTP:
//   POST /scenario  a JSON object whose members replace the current scenario's (400 for an
//                   unknown member); answers the whole scenario
//   GET /scenario   the current scenario (its password by length only)
//   GET /log        one JSON line per connection, oldest first, open ones included
//   POST /reset     the default scenario and an empty log
class SqlServerStandIn {
 public:
  static std::expected<std::unique_ptr<SqlServerStandIn>, std::string> start(
      SqlServerConfig config);
  SqlServerStandIn(const SqlServerStandIn&) = delete;
  SqlServerStandIn& operator=(const SqlServerStandIn&) = delete;
  ~SqlServerStandIn();

  int port() const;
  int browser_port() const;
  int control_port() const;

  SqlScenario scenario() const;
  std::expected<SqlScenario, std::string> change_scenario(const Json& changes);
  void reset();
  Json log() const;

  // Ends every connection and stops serving; safe to call more than once.
  void stop();

 private:
  struct Impl;
  explicit SqlServerStandIn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrin::dev
