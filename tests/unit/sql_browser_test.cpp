/*
 * Tests how the TCP port of a named SQL Server instance is found through the SQL Server Browser,
 * first by parsing an answer text and then over real UDP on loopback. OneAnswerBrowser plays the
 * Browser on a thread of its own: it takes one datagram, replies with kAnswer if SQLEXPRESS was
 * asked for, and otherwise stays silent. The lookup tests tell an unknown instance from a host
 * where no Browser listens.
 */
#include "db/sql_browser.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "util/file_io.h"

namespace veltrin {
namespace {

// Two instances, each ended by a double semicolon. The second has a named pipe but no tcp entry,
// so a parser that ran past the end of one instance would report a wrong port for it.
constexpr std::string_view kAnswer =
    "ServerName;DESK;InstanceName;SQLEXPRESS;IsClustered;No;Version;16.0.1000.6;tcp;50123;;"
    "ServerName;DESK;InstanceName;NOTCP;IsClustered;No;Version;16.0.1000.6;np;\\\\DESK\\pipe;;";

TEST(SqlBrowser, ReadsTheTcpPortOfTheNamedInstance) {
  // The name is matched without regard to case.
  EXPECT_EQ(instance_port_from_browser_answer(kAnswer, "sqlexpress"), 50123);
  EXPECT_EQ(instance_port_from_browser_answer(kAnswer, "NOTCP"), std::nullopt);
  EXPECT_EQ(instance_port_from_browser_answer(kAnswer, "OTHER"), std::nullopt);
  // Ports outside 1 to 65535 count as no port.
  EXPECT_EQ(instance_port_from_browser_answer("InstanceName;X;tcp;0;;", "X"), std::nullopt);
  EXPECT_EQ(instance_port_from_browser_answer("InstanceName;X;tcp;99999;;", "X"), std::nullopt);
}

// A one-question Browser on loopback that answers for SQLEXPRESS only.
class OneAnswerBrowser {
 public:
  OneAnswerBrowser() : socket_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    // The bind asked for port 0, so the system picked a free one and getsockname told which. This
    // must be set before the thread starts and before a test calls port().
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { answer_once(); });
  }
  OneAnswerBrowser(const OneAnswerBrowser&) = delete;
  OneAnswerBrowser& operator=(const OneAnswerBrowser&) = delete;
  ~OneAnswerBrowser() {
    ::shutdown(socket_.get(), SHUT_RDWR);
    // The shutdown before this wakes a recvfrom that is still waiting; without it the join would
    // hang when no question ever came.
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::string question() const { return question_; }

 private:
  void answer_once() {
    char buffer[512];
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    const ssize_t n = ::recvfrom(socket_.get(), buffer, sizeof(buffer), 0,
                                 reinterpret_cast<sockaddr*>(&peer), &length);
    if (n <= 0) return;
    question_.assign(buffer, static_cast<std::size_t>(n));
    // The question is 12 bytes: 0x04, the ten letters of the name and a closing zero byte.
    if (question_ != std::string("\x04SQLEXPRESS", 11) + '\0') return;
    std::string reply = "\x05";
    // The length goes low byte first: kAnswer has 172 characters, giving 0xac and then 0x00.
    reply.push_back(static_cast<char>(kAnswer.size() & 0xff));
    reply.push_back(static_cast<char>(kAnswer.size() >> 8));
    reply.append(kAnswer);
    ::sendto(socket_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer),
             length);
  }

  UniqueFd socket_;
  std::uint16_t port_ = 0;
  std::string question_;
  std::thread thread_;
};

TEST(SqlBrowser, AsksTheBrowserOverUdp) {
  {
    OneAnswerBrowser browser;
    EXPECT_EQ(lookup_instance_port("127.0.0.1", "SQLEXPRESS", browser.port()), 50123);
  }
  // It receives the question for OTHER but sends nothing, so the lookup runs into its 50 ms limit.
  OneAnswerBrowser silent;
  auto unknown =
      lookup_instance_port("127.0.0.1", "OTHER", silent.port(), std::chrono::milliseconds(50));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "SQL Server Browser on 127.0.0.1 does not know instance OTHER");
}

// A name that resolves to several addresses: the Browser may listen on one only.
TEST(SqlBrowser, AsksEveryAddressAndSaysWhenNoneAnswers) {
  OneAnswerBrowser browser;
  auto v6 = sql_browser_addresses("::1", browser.port());
  auto v4 = sql_browser_addresses("127.0.0.1", browser.port());
  ASSERT_TRUE(v6 && v4);
  std::vector<SocketAddress> both = *v6;
  both.insert(both.end(), v4->begin(), v4->end());
  EXPECT_EQ(ask_sql_browsers("localhost", both, "SQLEXPRESS", std::chrono::milliseconds(1000)),
            50123);

  // Refused on every address: no Browser there, not an unknown instance.
  const std::uint16_t unused = [] {
    // Bound only to learn a free port number; the socket closes when the lambda returns, which
    // leaves nobody listening there.
    UniqueFd probe(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }();
  auto nobody_v6 = sql_browser_addresses("::1", unused);
  auto nobody_v4 = sql_browser_addresses("127.0.0.1", unused);
  ASSERT_TRUE(nobody_v6 && nobody_v4);
  std::vector<SocketAddress> closed = *nobody_v6;
  closed.insert(closed.end(), nobody_v4->begin(), nobody_v4->end());
  auto none = ask_sql_browsers("localhost", closed, "SQLEXPRESS", std::chrono::milliseconds(1000));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no SQL Server Browser answers on localhost (::1, 127.0.0.1)");
}

}  // namespace
}  // namespace veltrin
