#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace veltrin {

// SQL Server Browser's UDP port, unless VELTRIN_SQL_BROWSER_PORT names another (a server on a
// test machine that cannot own 1434).
std::uint16_t sql_browser_port();

// The TCP port of a named instance, from the "tcp" entry of its block in a Browser answer
// (instance names compare without regard to ASCII case); none when the answer has no such
// block or no TCP port.
std::optional<std::uint16_t> instance_port_from_browser_answer(std::string_view answer,
                                                               std::string_view instance);

// Asks SQL Server Browser on `host` where `instance` listens, as SQL Server clients do before
// they connect to a named instance. The question is sent up to three times, each time waiting
// `wait` for the answer.
std::expected<std::uint16_t, std::string> lookup_instance_port(
    const std::string& host, std::string_view instance, std::uint16_t browser_port,
    std::chrono::milliseconds wait = std::chrono::milliseconds(1000));

}  // namespace veltrin
