#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "sqlserver/wire_bytes.h"

namespace veltrin::dev::tds {

inline constexpr std::uint32_t kTds74 = 0x74000004;

// What a client's LOGIN7 carried. The password is decoded, so that it can be compared; it is
// never to be logged.
struct Login7 {
  std::uint32_t tds_version = 0;
  std::uint32_t packet_size = 0;
  std::uint32_t client_pid = 0;
  std::uint8_t option_flags1 = 0;
  std::uint8_t option_flags2 = 0;
  std::uint8_t type_flags = 0;
  std::uint8_t option_flags3 = 0;
  std::string host_name;
  std::string user_name;
  std::string password;
  std::string app_name;
  std::string server_name;
  std::string client_interface;
  std::string language;
  std::string database;
  bool integrated = false;  // OptionFlags2's fIntSecurity
  Bytes sspi;               // the security token of an integrated login
};

std::expected<Login7, std::string> parse_login7(std::span<const std::uint8_t> payload);

// "7.4", "7.3B", ..., or the number in hex.
std::string tds_version_name(std::uint32_t version);

}  // namespace veltrin::dev::tds
