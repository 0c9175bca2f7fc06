/*
 * Translates between JSON lines and the harness's requests and replies. A line is parsed into an
 * id, a command and a payload, and the id later goes back with the result so the caller can match
 * them.
 */
#include "harness/request.h"

#include "util/encoding.h"

namespace veltrin::harness {

std::expected<Request, std::string> parse_request(std::string_view line) {
  auto parsed = parse_json(line);
  if (!parsed) return std::unexpected("malformed request: " + parsed.error());
  const Json& doc = *parsed;
  if (!doc.is_object()) return std::unexpected("malformed request: not an object");
  const auto cmd = doc.find("cmd");
  if (cmd == doc.end() || !cmd->is_string()) {
    return std::unexpected("malformed request: \"cmd\" must be a string");
  }
  // The id may be any JSON value and is null when missing; it is not checked here.
  Request request{doc.value("id", Json()), cmd->get<std::string>(), Json::object()};
  // `bytes` takes precedence: when both are given, `args` is ignored.
  if (const auto bytes = doc.find("bytes"); bytes != doc.end()) {
    if (!bytes->is_string()) return std::unexpected("malformed request: \"bytes\" must be base64");
    auto decoded = base64_decode(bytes->get<std::string>());
    if (!decoded) return std::unexpected("malformed request: " + decoded.error());
    request.payload = RawBytes{std::move(*decoded)};
  } else if (const auto args = doc.find("args"); args != doc.end()) {
    request.payload = *args;
  }
  return request;
}

// A reply has either `value` or `error`, chosen by `ok`, never both.
Json reply_line(const Json& id, bool ok, const Json& value) {
  return Json{{"id", id}, {"ok", ok}, {ok ? "value" : "error", value}};
}

}  // namespace veltrin::harness
