#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "sqlserver/tds_packet.h"
#include "sqlserver/tls_session.h"
#include "sqlserver/wire_bytes.h"

namespace veltrin::dev::tds {

struct Message {
  std::uint8_t type = 0;
  Bytes payload;
};

// What a read says when the client closed the connection between messages.
inline constexpr std::string_view kClientClosed = "the client closed the connection";

// TDS messages over one connection, clear or through TLS. During the handshake TLS travels
// inside PRELOGIN packets; after it, TLS records flow straight over TCP and carry the packets.
class TdsChannel {
 public:
  TdsChannel(int socket, std::uint16_t spid) : socket_(socket), spid_(spid) {}

  std::expected<Message, std::string> read_message();
  // The next byte to come, left unread: a TLS record starts with 0x16, a TDS packet with its type.
  std::expected<std::uint8_t, std::string> peek();
  std::expected<void, std::string> write_message(PacketType type,
                                                 std::span<const std::uint8_t> payload);
  // One clear packet as it is; for handing a client bytes that are no TLS at all.
  std::expected<void, std::string> write_raw(std::span<const std::uint8_t> bytes);

  // Runs the server's side of the handshake; TLS carries everything after it.
  std::expected<void, std::string> start_tls(const TlsContext& context);
  // Back to clear TDS, as after a login-only TLS session.
  void end_tls();
  bool tls_active() const { return tls_.has_value(); }
  std::string tls_description() const;

  void set_packet_size(std::size_t size) { packet_size_ = size; }

 private:
  std::expected<void, std::string> fill(std::size_t count);
  std::expected<void, std::string> receive();
  std::expected<Bytes, std::string> take(std::size_t count);
  std::expected<Message, std::string> read_clear_message();

  int socket_;
  std::uint16_t spid_;
  std::optional<TlsSession> tls_;
  Bytes pending_;  // received, deciphered when TLS is on, not yet read
  std::size_t consumed_ = 0;
  std::size_t packet_size_ = kInitialPacketSize;
  std::uint8_t next_packet_id_ = 1;
};

}  // namespace veltrin::dev::tds
