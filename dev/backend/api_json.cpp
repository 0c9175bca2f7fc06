/*
 * Turns request bodies into checked JSON and endpoint outcomes into enveloped answers, with
 * helpers for phone numbers, random texts and UTC times. Handlers get their body from json_body
 * and pick values out of it with readers that share one lookup; reply then sets the status and
 * writes the envelope. BodyReadAhead and json_body share a slot per thread, so the reader must
 * live on the handler's thread and be built from the same request object.
 */
#include "backend/api_json.h"

#include <httplib.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "util/encoding.h"
#include "util/random.h"

namespace veltrin::dev {
namespace {

std::string utc_text(std::chrono::system_clock::time_point when, const char* format) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  // gmtime_r fills this local struct instead of a buffer shared by the process, so several threads
  // can format times at once.
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, format, &parts);
  return text;
}

}  // namespace

ApiRefusal bad_request(std::string error) {
  return {400, std::move(error)};
}

ApiRefusal internal(std::string error) {
  return {500, std::move(error)};
}

// Gives nullptr for a missing key and for a value that is no object. A key holding JSON null gives
// a pointer to that null, so callers can tell the two apart. The pointer leads into `object` and
// must not outlive it.
const Json* member(const Json& object, const std::string& name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> text_member(const Json& object, const std::string& name) {
  const Json* value = member(object, name);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Nothing is converted: -1, 5.0 and "5" all give nullopt.
std::optional<std::uint64_t> unsigned_member(const Json& object, const std::string& name) {
  const Json* value = member(object, name);
  if (!value || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

// Arrays and objects count as true even when empty, and so does the string "0".
bool truthy(const Json* value) {
  if (!value || value->is_null()) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return value->get<double>() != 0;
  if (value->is_string()) return !value->get<std::string>().empty();
  return true;
}

namespace {

// The request pointer is only compared, never followed. The optional around the expected tells
// "already taken" from "read and refused".
struct BodyAhead {
  const httplib::Request* request = nullptr;
  std::optional<std::expected<Json, ApiRefusal>> body;
};

thread_local BodyAhead body_ahead;

// Text that does not parse and JSON that is no object get the same 400, so a handler that has a
// body can look up members at once.
std::expected<Json, ApiRefusal> read_body(const httplib::Request& req) {
  auto body = parse_json(req.body);
  if (!body || !body->is_object()) return std::unexpected(bad_request("body is not a JSON object"));
  return std::move(*body);
}

}  // namespace

std::expected<Json, ApiRefusal> json_body(const httplib::Request& req) {
  // The address must match, so a body read for another request is not handed out. The slot is
  // emptied after the move, and a second call parses the request's body again.
  if (body_ahead.request == &req && body_ahead.body) {
    auto body = std::move(*body_ahead.body);
    body_ahead.body.reset();
    return body;
  }
  return read_body(req);
}

BodyReadAhead::BodyReadAhead(const httplib::Request& req) {
  body_ahead = {.request = &req, .body = read_body(req)};
}

// Clears the address too; otherwise a later request placed at the same address could be given this
// one's body.
BodyReadAhead::~BodyReadAhead() {
  body_ahead = {};
}

Json envelope(const Outcome& outcome) {
  if (outcome) return Json{{"success", true}, {"data", *outcome}};
  return Json{{"success", false}, {"error", outcome.error().error}};
}

void reply(httplib::Response& res, const Outcome& outcome) {
  res.status = outcome ? 200 : outcome.error().status;
  res.set_content(dump_json(envelope(outcome)), "application/json");
}

bool is_phone(std::string_view text) {
  return text.size() == 11 &&
         std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> buffer(bytes);
  random_fill(buffer);
  return hex_encode(buffer);
}

std::string random_code() {
  std::uint8_t bytes[4];
  random_fill(bytes);
  // Joins four random bytes into one number and keeps its last six decimal digits: 00 0F 42 6A is
  // 1000042, which leaves 42 and becomes "000042" below. Each byte is widened before its shift, so
  // the top one cannot overflow a signed int.
  const std::uint32_t value = (std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                               std::uint32_t{bytes[2]} << 8 | bytes[3]) %
                              1000000;
  std::string code = std::to_string(value);
  return std::string(6 - code.size(), '0') + code;
}

std::string iso_time(std::chrono::system_clock::time_point when) {
  return utc_text(when, "%Y-%m-%dT%H:%M:%SZ");
}

std::string record_time(std::chrono::system_clock::time_point when) {
  return utc_text(when, "%Y-%m-%d %H:%M:%S");
}

}  // namespace veltrin::dev
