#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "sqlserver/sql_scenario.h"
#include "sqlserver/wire_bytes.h"

namespace veltrin::dev {

// The SQL Server Browser's answer to one request, or none:
//   CLNT_UCAST_INST (0x04, the instance name, NUL)  the instance's SVR_RESP; none if unknown
//   CLNT_UCAST_EX (0x03), CLNT_BCAST_EX (0x02)       every instance in one SVR_RESP
// Ports of 0 stand for `own_port`.
std::optional<tds::Bytes> browser_answer(std::span<const std::uint8_t> request,
                                         const std::map<std::string, int, Caseless>& instances,
                                         const std::string& host, int own_port);

// The SQL Server Browser on UDP loopback, answering for the scenario's named instances.
class SqlBrowser {
 public:
  using Instances = std::function<std::map<std::string, int, Caseless>()>;

  // 0: any free port.
  static std::expected<std::unique_ptr<SqlBrowser>, std::string> start(Instances instances,
                                                                       std::string host,
                                                                       int tcp_port, int port = 0);
  SqlBrowser(const SqlBrowser&) = delete;
  SqlBrowser& operator=(const SqlBrowser&) = delete;
  ~SqlBrowser();

  int port() const;
  void stop();

 private:
  struct Impl;
  explicit SqlBrowser(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrin::dev
