#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace veltrin::dev::tds {

// One statement a client sent, as an SQLBatch or as an RPC.
struct ClientRequest {
  bool rpc = false;
  std::string text;       // the batch, or sp_executesql's statement
  std::string procedure;  // RPC only: the name, or "sp_executesql" for its ProcID
  bool executes_sql = false;
  std::optional<std::string> parameters;  // sp_executesql's declaration, when sent
};

// Both start with ALL_HEADERS (TDS 7.2 and later).
std::expected<ClientRequest, std::string> parse_sql_batch(std::span<const std::uint8_t> payload);
std::expected<ClientRequest, std::string> parse_rpc(std::span<const std::uint8_t> payload);

}  // namespace veltrin::dev::tds
