#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oss/client_environment.h"

namespace veltrin {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// True once the transfer should give up; checked before sending and while a transfer runs.
using StopPredicate = std::function<bool()>;

enum class HttpMethod { get, head, post, put };

// The status and headers of an answer, and its body unless a sink took it.
struct HttpResponse {
  long status = 0;
  // Of the final answer, in arrival order; values without the blanks after the colon.
  HeaderList headers;
  std::string body;

  // The first header of that name (compared ignoring ASCII case).
  std::optional<std::string_view> header(std::string_view name) const;
};

// Receives the body piece by piece, with the status and headers already known; false aborts the
// transfer (the sink keeps its own reason).
using BodySink = std::function<bool(const HttpResponse& head, std::span<const char> piece)>;

struct HttpRequest {
  HttpMethod method = HttpMethod::get;
  std::string url = {};
  HeaderList headers = {};                  // sent in this order
  std::span<const std::uint8_t> body = {};  // POST and PUT; must outlive the call
  // The whole exchange, connecting included; none when absent.
  std::optional<std::chrono::milliseconds> total_timeout = std::nullopt;
  // Give up when less than one byte a second moves for a minute.
  bool idle_timeout = false;
  // Checked before and during the transfer.
  const StopPredicate* stop = nullptr;
  // Checked only before the request goes out, for one whose answer must be read once it is sent.
  const StopPredicate* stop_before_sending = nullptr;
  BodySink sink = {};
};

struct HttpFailure {
  std::string text;  // the library's text, or our own for a refused header or a stop
  bool stopped = false;
  // No answer came: the server's name did not resolve, the connection was refused or had no
  // route, the time ran out, or the connection broke before an answer was read. Not a refused
  // header, a stop or a failure of this side.
  bool unanswered = false;
};

// One connection pool, safe to use from several threads at once. Each transfer borrows an easy
// handle (keeping its open connections) and gives it back; the DNS cache is shared by all.
class HttpClient {
 public:
  explicit HttpClient(const ClientEnvironment& environment = client_environment());
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // Every request gets a 30-second connect time-out (scaled like all time-outs); only http and
  // https are spoken, redirects are not followed, and a request whose reused connection closes
  // without an answer fails instead of going out again.
  std::expected<HttpResponse, HttpFailure> send(const HttpRequest& request);

 private:
  struct Pool;
  ClientEnvironment environment_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace veltrin
