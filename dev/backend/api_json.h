#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "backend/api_refusal.h"
#include "util/json.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace veltrin::dev {

// What an endpoint answers: the envelope's `data`, or a refusal.
using Outcome = std::expected<Json, ApiRefusal>;

ApiRefusal bad_request(std::string error);
ApiRefusal internal(std::string error);

// Member reads that never throw, whatever the client sent.
const Json* member(const Json& object, const std::string& name);
std::optional<std::string> text_member(const Json& object, const std::string& name);
std::optional<std::uint64_t> unsigned_member(const Json& object, const std::string& name);
// As the page's script reads a value in a condition: absent, null, false, 0 and "" are false.
bool truthy(const Json* value);

std::expected<Json, ApiRefusal> json_body(const httplib::Request& req);
// While one lives, the first json_body of `req` on this thread takes the body read here, so that
// a handler under the service's lock need not read it.
class BodyReadAhead {
 public:
  explicit BodyReadAhead(const httplib::Request& req);
  ~BodyReadAhead();
  BodyReadAhead(const BodyReadAhead&) = delete;
  BodyReadAhead& operator=(const BodyReadAhead&) = delete;
};
Json envelope(const Outcome& outcome);
void reply(httplib::Response& res, const Outcome& outcome);

bool is_phone(std::string_view text);
std::string random_hex(std::size_t bytes);
std::string random_code();
// "2024-05-01T08:00:00Z"
std::string iso_time(std::chrono::system_clock::time_point when);
// "2024-05-01 08:00:00", UTC without a zone, as the service writes record times.
std::string record_time(std::chrono::system_clock::time_point when);

}  // namespace veltrin::dev
