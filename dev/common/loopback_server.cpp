#include "common/loopback_server.h"

#include <atomic>
#include <chrono>
#include <memory>

namespace veltrin::dev {
namespace {

// How long a connection may sit idle between requests. Short, since an idle connection holds a
// worker, and stop() waits for each; a client's pause between its requests is far shorter.
constexpr time_t kIdleSeconds = 5;
// As good as no limit; the library's default closes every connection after its fifth request.
constexpr std::size_t kRequestsPerConnection = 1'000'000;

}  // namespace

bool is_loopback(std::string_view address) {
  return address.starts_with("127.") || address == "::1" || address.starts_with("::ffff:127.");
}

std::expected<int, std::string> serve_on_loopback(httplib::Server& server, int port,
                                                  std::thread& thread) {
  server.set_keep_alive_max_count(kRequestsPerConnection);
  server.set_keep_alive_timeout(kIdleSeconds);
  // Answers go out in more than one write; without this each waits for the client's delayed ACK.
  // Set on the listening socket, from which Linux hands it down to every accepted one.
  server.set_tcp_nodelay(true);
  const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                              : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(port));
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread = std::thread([&server, ended] {
    server.listen_after_bind();
    *ended = true;
  });
  while (!server.is_running() && !*ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return bound;
}

}  // namespace veltrin::dev
