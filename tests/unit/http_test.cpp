#include "oss/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <string>

#include "util/file_io.h"

namespace veltrin {
namespace {

// A loopback port whose connections the kernel accepts but nobody ever answers.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_.get(), 4) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(address.sin_port);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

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
