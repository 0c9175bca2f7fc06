/*
 * Finds the TCP port of a named SQL Server instance by asking the Browser service over UDP. The
 * host is resolved to all its addresses, each gets its own connected socket, and the same question
 * goes to all of them in up to three rounds. A socket takes part while it is `live`; a refusal or
 * a Browser's answer retires it. The first answer that yields a port ends the search, and
 * otherwise the state of the sockets decides which error is told.
 */
#include "db/sql_browser.h"

#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/file_io.h"

namespace veltrin {
namespace {

constexpr std::uint16_t kDefaultBrowserPort = 1434;
constexpr std::uint8_t kInstanceQuestion = 0x04;  // CLNT_UCAST_INST
constexpr std::uint8_t kServerAnswer = 0x05;      // SVR_RESP
constexpr int kQuestions = 3;

bool same_ascii_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The whole text must be a number from 1 to 65535: "1433" passes, while "0", "70000", "+1433" and
// "1433 " give none.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port == 0) return std::nullopt;
  return port;
}

// One instance's block: "key;value;" pairs ended by ";;".
std::optional<std::uint16_t> port_of_block(std::string_view block, std::string_view instance) {
  std::vector<std::string_view> fields;
  // Running up to and including block.size() gives a trailing ";" its empty last field, so "tcp;"
  // still makes a pair, whose empty port then fails to parse.
  for (std::size_t start = 0; start <= block.size();) {
    const auto end = block.find(';', start);
    fields.push_back(block.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  bool named = false;
  std::optional<std::uint16_t> port;
  // Keys are looked for at even positions only, so a value that happens to read "tcp" is not taken
  // for a key. A last key without a value is passed over.
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    if (same_ascii_text(fields[i], "InstanceName"))
      named = same_ascii_text(fields[i + 1], instance);
    if (same_ascii_text(fields[i], "tcp")) port = parse_port(fields[i + 1]);
  }
  // Decided after the whole block has been read, so the port may stand before or after the
  // instance name.
  return named ? port : std::nullopt;
}

// NI_NUMERICHOST gives the address in figures without a name lookup, so that building an error
// message does not wait for DNS.
std::string numeric_host(const SocketAddress& address) {
  std::array<char, NI_MAXHOST> text{};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address.storage), address.length,
                    text.data(), text.size(), nullptr, 0, NI_NUMERICHOST) != 0) {
    return "?";
  }
  return text.data();
}

std::string joined_hosts(const std::vector<SocketAddress>& addresses) {
  std::string text;
  for (const SocketAddress& address : addresses) {
    if (!text.empty()) text.append(", ");
    text.append(numeric_host(address));
  }
  return text;
}

// One Browser asked: its socket, connected so that a refused port comes back as an error.
struct Asked {
  UniqueFd socket;
  bool live = true;
};

// Connecting a UDP socket sends nothing; it fixes the peer, so that only datagrams from that
// address are received. An address that cannot be used, such as IPv6 without a route, is left out.
// The list may come back empty, and `ask_sql_browsers` then reports at once that no Browser
// answers.
std::vector<Asked> open_sockets(const std::vector<SocketAddress>& addresses) {
  std::vector<Asked> asked;
  for (const SocketAddress& address : addresses) {
    UniqueFd s(::socket(address.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s.valid() || ::connect(s.get(), reinterpret_cast<const sockaddr*>(&address.storage),
                                address.length) != 0) {
      continue;
    }
    asked.push_back({std::move(s), true});
  }
  return asked;
}

bool any_live(const std::vector<Asked>& asked) {
  return std::ranges::any_of(asked, [](const Asked& a) { return a.live; });
}

// What came back on one socket: nothing worth reading, a refusal, or a Browser's answer.
enum class Heard { nothing, refused, answer };

// `port` is set only along with `Heard::answer`, and may be none even then, when the answer does
// not give the instance a port. A datagram that is no Browser answer leaves the socket live, so
// that a real one can still follow.
Heard read_answer(Asked& one, std::string_view instance, std::optional<std::uint16_t>& port) {
  std::array<char, 65536> answer{};
  const ssize_t n = ::recv(one.socket.get(), answer.data(), answer.size(), MSG_DONTWAIT);
  if (n < 0) {
    // These errors say only that there is nothing to read now; others, such as a refused port,
    // retire the socket.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Heard::nothing;
    one.live = false;
    return Heard::refused;
  }
  // Three bytes come before the text: the answer's code and a two-byte length. The length is not
  // used, as the size of the datagram already tells where the text ends.
  if (n < 3 || static_cast<std::uint8_t>(answer[0]) != kServerAnswer) return Heard::nothing;
  const std::string_view text(answer.data() + 3, static_cast<std::size_t>(n) - 3);
  port = instance_port_from_browser_answer(text, instance);
  one.live = false;
  return Heard::answer;
}

}  // namespace

std::expected<std::vector<SocketAddress>, std::string> sql_browser_addresses(
    const std::string& host, std::uint16_t browser_port) {
  addrinfo hints{};
  // Without a socket type getaddrinfo would list each address once for each type, and the same
  // Browser would be asked several times.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(browser_port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return std::unexpected(fmt::format("SQL Server Browser {}: {}", host, ::gai_strerror(rc)));
  }
  std::vector<SocketAddress> addresses;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Keeps the copy below within `storage`.
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress address;
    std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
    address.length = a->ai_addrlen;
    addresses.push_back(address);
  }
  ::freeaddrinfo(found);
  if (addresses.empty()) {
    return std::unexpected(
        fmt::format("SQL Server Browser {}: could not resolve to any address", host));
  }
  return addresses;
}

std::expected<std::uint16_t, std::string> ask_sql_browsers(
    const std::string& host, const std::vector<SocketAddress>& addresses, std::string_view instance,
    std::chrono::milliseconds wait) {
  std::vector<Asked> asked = open_sockets(addresses);
  // The question is the code, the name and a closing zero byte: 7 bytes for "SALES".
  std::string question(1, static_cast<char>(kInstanceQuestion));
  question.append(instance);
  question.push_back('\0');
  bool answered = false;
  for (int round = 0; round < kQuestions && any_live(asked); ++round) {
    for (Asked& one : asked) {
      // A refusal of an earlier question can also surface here, as the error of the next send.
      if (one.live && ::send(one.socket.get(), question.data(), question.size(), 0) < 0) {
        one.live = false;
      }
    }
    // One deadline for the round: the time left is worked out again before each poll, so answers
    // that come in do not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (any_live(asked)) {
      // Rounded up, so that 0.4 ms left polls for 1 ms instead of returning at once and spinning
      // until the deadline.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      std::vector<pollfd> ready;
      for (const Asked& one : asked) {
        // poll ignores a negative descriptor and sets its revents to 0. Retired sockets keep their
        // place this way, and `ready[i]` stays the entry of `asked[i]`.
        ready.push_back({one.live ? one.socket.get() : -1, POLLIN, 0});
      }
      // A timeout ends the round, and so does a failed poll, an interrupted one included; the next
      // round then asks again.
      if (::poll(ready.data(), ready.size(), static_cast<int>(left.count())) <= 0) break;
      for (std::size_t i = 0; i < asked.size(); ++i) {
        if (ready[i].revents == 0) continue;
        std::optional<std::uint16_t> port;
        if (read_answer(asked[i], instance, port) != Heard::answer) continue;
        if (port) return *port;
        answered = true;
      }
    }
  }
  // A Browser keeps quiet about an instance it does not have; only refusals from every address
  // say that there is none.
  if (answered || any_live(asked)) {
    return std::unexpected(
        fmt::format("SQL Server Browser on {} does not know instance {}", host, instance));
  }
  return std::unexpected(
      fmt::format("no SQL Server Browser answers on {} ({})", host, joined_hosts(addresses)));
}

// A value that is no valid port counts the same as an unset variable.
std::uint16_t sql_browser_port() {
  const char* value = std::getenv("VELTRIN_SQL_BROWSER_PORT");
  if (value == nullptr) return kDefaultBrowserPort;
  return parse_port(value).value_or(kDefaultBrowserPort);
}

// Blocks are tried in order until one yields a port. Asked for "b",
// "InstanceName;A;tcp;50001;;InstanceName;B;tcp;50002;;" gives none for the first block and 50002
// for the second. A block that names the instance without a usable port does not stop the search.
std::optional<std::uint16_t> instance_port_from_browser_answer(std::string_view answer,
                                                               std::string_view instance) {
  for (std::size_t start = 0; start < answer.size();) {
    const auto end = answer.find(";;", start);
    const std::string_view block =
        answer.substr(start, end == std::string_view::npos ? end : end - start);
    if (auto port = port_of_block(block, instance)) return port;
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  return std::nullopt;
}

std::expected<std::uint16_t, std::string> lookup_instance_port(const std::string& host,
                                                               std::string_view instance,
                                                               std::uint16_t browser_port,
                                                               std::chrono::milliseconds wait) {
  auto addresses = sql_browser_addresses(host, browser_port);
  if (!addresses) return std::unexpected(addresses.error());
  return ask_sql_browsers(host, *addresses, instance, wait);
}

}  // namespace veltrin
