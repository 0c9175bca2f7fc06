#pragma once

#include <httplib.h>

#include <expected>
#include <string>
#include <string_view>
#include <thread>

namespace veltrin::dev {

// The stand-ins answer only their own machine.
bool is_loopback(std::string_view address);

// Binds `server` to 127.0.0.1 (`port` 0: any free port) and serves on `thread` until
// `server.stop()`. Returns the port once the accept loop runs, so a stop() is never missed.
// Connections stay open for as many requests as the client sends, each answer sent without
// waiting for delayed ACKs.
std::expected<int, std::string> serve_on_loopback(httplib::Server& server, int port,
                                                  std::thread& thread);

}  // namespace veltrin::dev
