/*
 * Carries whole TDS messages over a socket, in clear or through TLS. Reads go from read_message
 * through take and fill down to receive, which appends plain bytes to pending_, while consumed_
 * marks how far they have been handed out. Writes are framed into packets, encrypted when tls_ is
 * set, and sent in full. start_tls switches both directions once the handshake, itself wrapped in
 * PRELOGIN packets, is complete, and end_tls switches them back.
 */
#include "sqlserver/tds_channel.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace veltrin::dev::tds {
namespace {

// Far above anything the clients send; a bound on a broken or hostile peer.
constexpr std::size_t kLargestMessage = 64 * 1024 * 1024;

// send may take only part of the data: if it accepts 6000 of 10000 bytes, the loop goes on with
// the last 4000. MSG_NOSIGNAL turns a vanished client into an EPIPE error instead of a SIGPIPE
// that could end the process.
std::expected<void, std::string> send_all(int socket, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string("send: ") + std::strerror(errno));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> TdsChannel::receive() {
  std::array<std::uint8_t, 65536> chunk{};
  ssize_t n = 0;
  do {
    n = ::recv(socket_, chunk.data(), chunk.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(std::string("receive: ") + std::strerror(errno));
  if (n == 0) return std::unexpected(std::string(kClientClosed));
  const std::span<const std::uint8_t> got(chunk.data(), static_cast<std::size_t>(n));
  if (!tls_) {
    pending_.insert(pending_.end(), got.begin(), got.end());
    return {};
  }
  // A chunk may end inside a TLS record and yield no plain bytes yet, so success here does not
  // promise progress; fill loops for that reason.
  tls_->feed(got);
  auto plain = tls_->read_plain();
  if (!plain) return std::unexpected(plain.error());
  pending_.insert(pending_.end(), plain->begin(), plain->end());
  return {};
}

std::expected<void, std::string> TdsChannel::fill(std::size_t count) {
  while (pending_.size() - consumed_ < count) {
    if (auto got = receive(); !got) return got;
  }
  return {};
}

std::expected<Bytes, std::string> TdsChannel::take(std::size_t count) {
  if (auto filled = fill(count); !filled) return std::unexpected(filled.error());
  Bytes out(pending_.begin() + static_cast<std::ptrdiff_t>(consumed_),
            pending_.begin() + static_cast<std::ptrdiff_t>(consumed_ + count));
  consumed_ += count;
  // The buffer is cleared only when it has been read to the end; until then consumed_ moves on,
  // which saves shifting the rest at each small take.
  if (consumed_ == pending_.size()) {
    pending_.clear();
    consumed_ = 0;
  }
  return out;
}

std::expected<std::uint8_t, std::string> TdsChannel::peek() {
  if (auto filled = fill(1); !filled) return std::unexpected(filled.error());
  return pending_[consumed_];
}

std::expected<Message, std::string> TdsChannel::read_message() {
  Message message;
  bool first = true;
  while (true) {
    auto header_bytes = take(kHeaderSize);
    if (!header_bytes) {
      if (!first && header_bytes.error() == kClientClosed) {
        return std::unexpected("the client closed the connection inside a message");
      }
      return std::unexpected(header_bytes.error());
    }
    auto header = parse_header(*header_bytes);
    if (!header) return std::unexpected(header.error());
    if (!first && header->type != message.type) {
      return std::unexpected("a message's packets change type from " +
                             std::to_string(message.type) + " to " + std::to_string(header->type));
    }
    message.type = header->type;
    first = false;
    // The header's length counts the header too: with TDS's 8 header bytes, a length of 4096
    // leaves a body of 4088.
    auto body = take(header->length - kHeaderSize);
    if (!body) return std::unexpected(body.error());
    // Tested before the bytes are added, so the payload does not grow past the limit; exactly 64
    // MiB still passes.
    if (message.payload.size() + body->size() > kLargestMessage) {
      return std::unexpected("a message larger than 64 MiB");
    }
    message.payload.insert(message.payload.end(), body->begin(), body->end());
    if (header->status & kEndOfMessage) return message;
  }
}

std::expected<void, std::string> TdsChannel::write_message(PacketType type,
                                                           std::span<const std::uint8_t> payload) {
  const Bytes packets = frame_message(type, payload, packet_size_, spid_, next_packet_id_);
  if (!tls_) return send_all(socket_, packets);
  if (auto written = tls_->write_plain(packets); !written) return written;
  return send_all(socket_, tls_->drain());
}

std::expected<void, std::string> TdsChannel::write_raw(std::span<const std::uint8_t> bytes) {
  return send_all(socket_, bytes);
}

std::expected<void, std::string> TdsChannel::start_tls(const TlsContext& context) {
  auto session = TlsSession::start(context);
  if (!session) return std::unexpected(session.error());
  while (true) {
    auto message = read_message();
    if (!message) return std::unexpected("TLS handshake: " + message.error());
    if (message->type != static_cast<std::uint8_t>(PacketType::prelogin)) {
      return std::unexpected("TLS handshake: the client sent a packet of type " +
                             std::to_string(message->type) + " instead of PRELOGIN");
    }
    session->feed(message->payload);
    auto done = session->handshake();
    // Sent before the result is looked at, so the last bytes of a failing handshake, such as an
    // alert, can still reach the client.
    const Bytes reply = session->drain();
    if (!reply.empty()) {
      if (auto sent = write_message(PacketType::prelogin, reply); !sent) return sent;
    }
    if (!done) return std::unexpected(done.error());
    if (*done) break;
  }
  // Set only after the last reply, which has to go out in clear PRELOGIN packets; with tls_ set,
  // write_message would encrypt it.
  tls_ = std::move(*session);
  // Records that came right behind the handshake arrived as clear bytes; they are TLS.
  const Bytes early(pending_.begin() + static_cast<std::ptrdiff_t>(consumed_), pending_.end());
  pending_.clear();
  consumed_ = 0;
  if (early.empty()) return {};
  tls_->feed(early);
  auto plain = tls_->read_plain();
  if (!plain) return std::unexpected(plain.error());
  pending_ = std::move(*plain);
  return {};
}

// Traffic is clear both ways from here on; plain bytes already in pending_ stay and are read
// first.
void TdsChannel::end_tls() {
  tls_.reset();
}

std::string TdsChannel::tls_description() const {
  return tls_ ? tls_->description() : "";
}

}  // namespace veltrin::dev::tds
