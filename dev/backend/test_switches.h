#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace veltrin::dev {

// An API request of this method and path (without its query) is refused with this status and
// envelope error, `times` times (none: until the list is replaced).
struct RequestFailure {
  std::string method;
  std::string path;
  int status = 500;
  std::string error;
  std::optional<std::uint64_t> times;
};

// What a test has set the service to do to the page's API requests (see backend_standin.cpp).
struct TestSwitches {
  std::uint64_t next401 = 0;  // the next N API requests are answered 401 "未登录"
  bool recover_refused = false;
  bool unreachable = false;  // API requests get their connection closed without an answer
  std::uint64_t stall_seconds = 0;
  bool login_challenge = true;  // the SMS login answers with a challenge token
  std::vector<RequestFailure> fail_requests;
};

// The refusal a request meets, if any; uses up one of a counted failure's times.
std::optional<RequestFailure> take_failure(TestSwitches& switches, std::string_view method,
                                           std::string_view path);

// Applies the members a test sent; the others keep their values. Nothing changes on an error.
std::expected<void, std::string> apply_switches(const Json& changes, TestSwitches& switches);
Json switches_json(const TestSwitches& switches);

}  // namespace veltrin::dev
