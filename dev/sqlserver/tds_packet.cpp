/*
 * Frames an outgoing message as TDS packets and decodes the header of an incoming one; no state is
 * kept here, since the packet counter lives with the caller.
 */
#include "sqlserver/tds_packet.h"

#include <algorithm>

namespace veltrin::dev::tds {

std::expected<PacketHeader, std::string> parse_header(std::span<const std::uint8_t> bytes) {
  ByteReader reader(bytes);
  PacketHeader header;
  header.type = reader.u8();
  header.status = reader.u8();
  header.length = reader.u16be();
  header.spid = reader.u16be();
  header.packet_id = reader.u8();
  if (!reader.ok()) return std::unexpected("truncated packet header");
  if (header.length < kHeaderSize) {
    return std::unexpected("packet length " + std::to_string(header.length) +
                           " is shorter than its header");
  }
  return header;
}

Bytes frame_message(PacketType type, std::span<const std::uint8_t> payload, std::size_t packet_size,
                    std::uint16_t spid, std::uint8_t& next_id) {
  // With a size of 4096 this leaves 4088 payload bytes; the lower clamp keeps at least one, so the
  // loop below advances.
  const std::size_t room = std::clamp(packet_size, kHeaderSize + 1, kLargestPacket) - kHeaderSize;
  ByteWriter out;
  std::size_t at = 0;
  // Runs once even for an empty payload, which yields a bare 8-byte packet marked as last.
  do {
    const std::size_t piece = std::min(room, payload.size() - at);
    const bool last = at + piece == payload.size();
    out.u8(static_cast<std::uint8_t>(type));
    out.u8(last ? kEndOfMessage : 0);
    out.u16be(static_cast<std::uint16_t>(piece + kHeaderSize));
    out.u16be(spid);
    // Wraps from 255 to 0.
    out.u8(next_id++);
    out.u8(0);
    out.raw(payload.subspan(at, piece));
    at += piece;
  } while (at < payload.size());
  return out.take();
}

}  // namespace veltrin::dev::tds
