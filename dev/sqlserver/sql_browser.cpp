/*
 * Answers SQL Server Browser requests on a loopback UDP socket. SqlBrowser::start binds the
 * socket, moves it with the settings into an Impl and launches one thread, which waits for a
 * datagram, lets browser_answer build the reply and returns it to the sender. stop() raises the
 * stop signal and joins that thread. browser_answer touches no socket and keeps no state, so it
 * also works without the thread.
 */
#include "sqlserver/sql_browser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "sqlserver/stop_signal.h"
#include "util/file_io.h"
#include "util/logging.h"

namespace veltrin::dev {
namespace {

const log::Logger kLog{"veltrin_dev::sqlbrowser"};

constexpr std::uint8_t kBroadcastEx = 0x02;
constexpr std::uint8_t kUnicastEx = 0x03;
constexpr std::uint8_t kUnicastInstance = 0x04;
constexpr std::uint8_t kServerResponse = 0x05;
// An instance name is at most 32 bytes and its NUL.
constexpr std::size_t kLongestInstanceRequest = 1 + 32 + 1;

// The closing double semicolon ends one instance's record, which lets browser_answer join several
// end to end.
std::string instance_text(const std::string& host, const std::string& name, int port) {
  return "ServerName;" + host + ";InstanceName;" + name +
         ";IsClustered;No;Version;16.0.1000.6;tcp;" + std::to_string(port) + ";;";
}

// Frames the text with a type byte and a little-endian length: 100 bytes of text are preceded by
// 05 64 00.
tds::Bytes server_response(const std::string& text) {
  tds::ByteWriter out;
  out.u8(kServerResponse);
  out.u16le(static_cast<std::uint16_t>(text.size()));
  out.raw(text);
  return out.take();
}

}  // namespace

std::optional<tds::Bytes> browser_answer(std::span<const std::uint8_t> request,
                                         const std::map<std::string, int, Caseless>& instances,
                                         const std::string& host, int own_port) {
  if (request.empty()) return std::nullopt;
  auto port_of = [own_port](int port) { return port == 0 ? own_port : port; };
  if (request[0] == kUnicastEx || request[0] == kBroadcastEx) {
    // With no instances the request goes unanswered instead of getting an empty response.
    if (instances.empty()) return std::nullopt;
    std::string text;
    for (const auto& [name, port] : instances)
      text += instance_text(host, name, port_of(port));
    return server_response(text);
  }
  if (request[0] != kUnicastInstance || request.size() > kLongestInstanceRequest) {
    return std::nullopt;
  }
  // The NUL is optional here: without one, the rest of the request is the name.
  std::string name(request.begin() + 1, request.end());
  if (const auto end = name.find('\0'); end != std::string::npos) name.resize(end);
  // The map's Caseless order makes this lookup ignore case, and the answer carries the stored
  // spelling: a request for "veltrinsql" is answered with "VELTRINSQL".
  const auto found = instances.find(name);
  if (found == instances.end()) return std::nullopt;
  return server_response(instance_text(host, found->first, port_of(found->second)));
}

// Lives on the heap so that the pointer held by the thread stays valid when the owning unique_ptr
// moves. start() fills the fields by position, so their order must match the initializer there.
struct SqlBrowser::Impl {
  Instances instances;
  std::string host;
  int tcp_port = 0;
  UniqueFd socket;
  StopSignal stop_signal;
  std::thread thread;
  int port = 0;

  void serve() {
    std::array<std::uint8_t, 1024> request{};
    while (stop_signal.wait_readable(socket.get())) {
      sockaddr_in from{};
      socklen_t from_size = sizeof from;
      const ssize_t n = ::recvfrom(socket.get(), request.data(), request.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &from_size);
      // Besides errors this drops empty datagrams, for which request[0] would still hold a byte of
      // an earlier request.
      if (n <= 0) continue;
      // instances() is called afresh for each request, on this thread, so the function given to
      // start() must be callable from here.
      const auto answer = browser_answer({request.data(), static_cast<std::size_t>(n)}, instances(),
                                         host, tcp_port);
      kLog.info("request", {{"type", request[0]}, {"answered", answer.has_value()}});
      if (!answer) continue;
      (void)::sendto(socket.get(), answer->data(), answer->size(), 0,
                     reinterpret_cast<sockaddr*>(&from), from_size);
    }
  }
};

SqlBrowser::SqlBrowser(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SqlBrowser::~SqlBrowser() {
  stop();
}

std::expected<std::unique_ptr<SqlBrowser>, std::string> SqlBrowser::start(Instances instances,
                                                                          std::string host,
                                                                          int tcp_port, int port) {
  UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t size = sizeof address;
  // getsockname writes the bound address back, so when port 0 was asked for, address now holds the
  // port the system picked.
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return std::unexpected("cannot listen on UDP 127.0.0.1:" + std::to_string(port) + ": " +
                           std::strerror(errno));
  }
  auto stop_signal = StopSignal::make();
  if (!stop_signal) return std::unexpected(stop_signal.error());
  auto impl = std::unique_ptr<Impl>(new Impl{std::move(instances),
                                             std::move(host),
                                             tcp_port,
                                             std::move(socket),
                                             std::move(*stop_signal),
                                             {},
                                             ntohs(address.sin_port)});
  // Started last, when the other fields are set. The thread uses a raw pointer, so it must be
  // joined before the Impl goes away, which the destructor does through stop().
  impl->thread = std::thread([raw = impl.get()] { raw->serve(); });
  kLog.info("SQL Browser stand-in listening", {{"port", impl->port}});
  return std::unique_ptr<SqlBrowser>(new SqlBrowser(std::move(impl)));
}

int SqlBrowser::port() const {
  return impl_->port;
}

void SqlBrowser::stop() {
  // A repeated call, such as the destructor's after an explicit stop(), ends here because the
  // joined thread is no longer joinable.
  if (!impl_->thread.joinable()) return;
  impl_->stop_signal.raise();
  impl_->thread.join();
}

}  // namespace veltrin::dev
