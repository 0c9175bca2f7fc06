#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "sqlserver/wire_bytes.h"

namespace veltrin::dev::tds {

enum class PacketType : std::uint8_t {
  sql_batch = 0x01,
  rpc = 0x03,
  tabular_result = 0x04,
  attention = 0x06,
  login7 = 0x10,
  sspi = 0x11,
  prelogin = 0x12,
};

inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::uint8_t kEndOfMessage = 0x01;
// What both sides use until the login settles another size.
inline constexpr std::size_t kInitialPacketSize = 4096;
// The header's length field is 16 bits; real clients stay at or under 32767.
inline constexpr std::size_t kLargestPacket = 32767;

struct PacketHeader {
  std::uint8_t type = 0;
  std::uint8_t status = 0;
  std::uint16_t length = 0;  // header included
  std::uint16_t spid = 0;
  std::uint8_t packet_id = 0;
};

std::expected<PacketHeader, std::string> parse_header(std::span<const std::uint8_t> bytes);

// One message as packets of at most `packet_size` bytes each, numbered from `next_id` on
// (which is advanced), the last one marked end of message.
Bytes frame_message(PacketType type, std::span<const std::uint8_t> payload, std::size_t packet_size,
                    std::uint16_t spid, std::uint8_t& next_id);

}  // namespace veltrin::dev::tds
