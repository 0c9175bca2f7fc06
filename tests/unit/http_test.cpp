#include "oss/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>

#include "util/file_io.h"

namespace veltrin {
namespace {

// A socket bound to a free loopback port; listening unless `listen` is false.
class LoopbackPort {
 public:
  explicit LoopbackPort(bool listen = true)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        (listen && ::listen(fd_.get(), 4) != 0) ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot bind on loopback";
    }
    port_ = ntohs(address.sin_port);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

// A loopback port whose connections the kernel accepts but nobody ever answers.
using SilentListener = LoopbackPort;

// A loopback port that takes a connection and closes it at once, without a word.
class ClosingListener {
 public:
  ClosingListener()
      : closer_([fd = port_.fd()] {
          const UniqueFd connection(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
          (void)connection;
        }) {}
  std::string url() const { return port_.url(); }

 private:
  LoopbackPort port_;
  std::jthread closer_;
};

// A loopback port nobody listens on: bound but not listening, so connections are refused.
std::string refusing_url() {
  static const LoopbackPort unused(false);
  return unused.url();
}

// Whatever way the server is out of reach, the failure says no answer came; our own refusals
// and a stop do not.
TEST(Http, AServerOutOfReachGivesAnUnansweredFailure) {
  SilentListener silent;
  ClosingListener closing;
  const StopPredicate stop_now = [] { return true; };
  struct Case {
    const char* what;
    HttpRequest request;
    bool unanswered;
  };
  const Case cases[] = {
      {"connection refused", {.url = refusing_url()}, true},
      {"name not resolved", {.url = "http://veltrin-no-such-host.invalid/x"}, true},
      {"no answer in time",
       {.url = silent.url(), .total_timeout = std::chrono::milliseconds(300)},
       true},
      {"connection closed unanswered", {.url = closing.url()}, true},
      {"refused header", {.url = refusing_url(), .headers = {{"x-a", "1\r\n"}}}, false},
      {"stopped", {.url = refusing_url(), .stop = &stop_now}, false},
  };
  // One client throughout, its handles reused: no failure may spoil a handle for the next one.
  HttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto response = client.send(c.request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().unanswered, c.unanswered) << response.error().text;
  }
}

TEST(Http, StopEndsATransferInFlight) {
  SilentListener listener;
  HttpClient client;
  std::atomic<int> checks = 0;
  // Passes the check before sending, then stops at the first check during the transfer.
  const StopPredicate stop = [&checks] { return ++checks > 1; };
  HttpRequest request{
      .url = listener.url(), .total_timeout = std::chrono::minutes(1), .stop = &stop};
  auto response = client.send(request);
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().stopped);
  EXPECT_EQ(response.error().text, "transfer cancelled");
  EXPECT_GT(checks.load(), 1);
}

TEST(Http, RefusesHeadersThatWouldSplitTheRequest) {
  HttpClient client;
  HttpRequest request{.url = "http://127.0.0.1:1/", .headers = {{"x-a", "1\r\nInjected: 2"}}};
  auto response = client.send(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text, "invalid header value for x-a");
}

}  // namespace
}  // namespace veltrin
