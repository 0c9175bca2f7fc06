#include "db/sql_browser.h"

#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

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

std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port == 0) return std::nullopt;
  return port;
}

// One instance's block: "key;value;" pairs ended by ";;".
std::optional<std::uint16_t> port_of_block(std::string_view block, std::string_view instance) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0; start <= block.size();) {
    const auto end = block.find(';', start);
    fields.push_back(block.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  bool named = false;
  std::optional<std::uint16_t> port;
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    if (same_ascii_text(fields[i], "InstanceName"))
      named = same_ascii_text(fields[i + 1], instance);
    if (same_ascii_text(fields[i], "tcp")) port = parse_port(fields[i + 1]);
  }
  return named ? port : std::nullopt;
}

UniqueFd connected_udp_socket(const std::string& host, std::uint16_t port, std::string& error) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    error = ::gai_strerror(rc);
    return UniqueFd();
  }
  UniqueFd socket;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    UniqueFd s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (s.valid() && ::connect(s.get(), a->ai_addr, a->ai_addrlen) == 0) {
      socket = std::move(s);
      break;
    }
    error = std::strerror(errno);
  }
  ::freeaddrinfo(found);
  if (!socket.valid() && error.empty()) error = "could not resolve to any address";
  return socket;
}

}  // namespace

std::uint16_t sql_browser_port() {
  const char* value = std::getenv("VELTRIN_SQL_BROWSER_PORT");
  if (value == nullptr) return kDefaultBrowserPort;
  return parse_port(value).value_or(kDefaultBrowserPort);
}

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
  std::string error;
  UniqueFd socket = connected_udp_socket(host, browser_port, error);
  if (!socket.valid())
    return std::unexpected(fmt::format("SQL Server Browser {}: {}", host, error));
  std::string question(1, static_cast<char>(kInstanceQuestion));
  question.append(instance);
  question.push_back('\0');
  std::array<char, 65536> answer{};
  for (int round = 0; round < kQuestions; ++round) {
    if (::send(socket.get(), question.data(), question.size(), 0) < 0) {
      return std::unexpected(fmt::format("SQL Server Browser {}: {}", host, std::strerror(errno)));
    }
    pollfd ready{socket.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) continue;
    const ssize_t n = ::recv(socket.get(), answer.data(), answer.size(), 0);
    // Nobody listening comes back as a refused port: no need to ask again.
    if (n < 0 && errno == ECONNREFUSED) break;
    if (n < 3 || static_cast<std::uint8_t>(answer[0]) != kServerAnswer) continue;
    const std::string_view text(answer.data() + 3, static_cast<std::size_t>(n) - 3);
    if (auto port = instance_port_from_browser_answer(text, instance)) return *port;
    break;
  }
  return std::unexpected(
      fmt::format("SQL Server Browser on {} does not know instance {}", host, instance));
}

}  // namespace veltrin
