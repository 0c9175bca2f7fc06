#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin {

// SQL Server Browser's UDP port, unless VELTRIN_SQL_BROWSER_PORT names another (a server on a
// test machine that cannot own 1434).
std::uint16_t sql_browser_port();

// The TCP port of a named instance, from the "tcp" entry of its block in a Browser answer
// (instance names compare without regard to ASCII case); none when the answer has no such
// block or no TCP port.
std::optional<std::uint16_t> instance_port_from_browser_answer(std::string_view answer,
                                                               std::string_view instance);

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// Every address `host` resolves to, at the Browser's port.
std::expected<std::vector<SocketAddress>, std::string> sql_browser_addresses(
    const std::string& host, std::uint16_t browser_port);

// Asks the Browser at each address at once where `instance` listens; the first answer that
// names it wins. The question is sent up to three times, each time waiting `wait` for answers.
// When every address refuses, the text says that no Browser answers there; a Browser that keeps
// quiet, or answers without the instance, does not know it.
std::expected<std::uint16_t, std::string> ask_sql_browsers(
    const std::string& host, const std::vector<SocketAddress>& addresses, std::string_view instance,
    std::chrono::milliseconds wait);

// Asks SQL Server Browser on `host` where `instance` listens, as SQL Server clients do before
// they connect to a named instance (`ask_sql_browsers` on every address of the host).
std::expected<std::uint16_t, std::string> lookup_instance_port(
    const std::string& host, std::string_view instance, std::uint16_t browser_port,
    std::chrono::milliseconds wait = std::chrono::milliseconds(1000));

}  // namespace veltrin
