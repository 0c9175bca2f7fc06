#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace veltrin::dev {

// API requests of this method and path (without its query; a trailing "*" stands for any rest)
// meet the rule `times` times (none: until the list is replaced). A failure answers `status` and
// `error`; a stall waits `seconds` and then lets the request through.
struct RequestRule {
  std::string method;
  std::string path;
  std::optional<std::uint64_t> times;
  int status = 500;
  std::string error;
  std::uint64_t seconds = 0;
};

// What a test has set the service to do to the page's API requests (see backend_standin.cpp).
struct TestSwitches {
  std::uint64_t next401 = 0;  // the next N API requests are answered 401 "未登录"
  bool recover_refused = false;
  bool unreachable = false;  // API requests get their connection closed without an answer
  std::uint64_t stall_seconds = 0;
  bool login_challenge = true;  // the SMS login answers with a challenge token
  std::vector<RequestRule> fail_requests;
  std::vector<RequestRule> drop_requests;
  std::vector<RequestRule> stall_requests;
  // Storage credentials: "" lets uploads through; otherwise canWrite is false for this reason.
  std::string write_block_reason;
  std::uint64_t sts_lifetime_seconds = 0;  // 0: the service's own lifetime
  bool device_list_missing = false;        // the device list answers 404, as a service without one
  bool phone_change_refused = false;       // the phone change answers 403, as a locked account
  // An installation whose newest heartbeat is this old is offline; 0: every one at once.
  std::uint64_t offline_after_seconds = 300;

  // Whether any switch acts on a request before its route (see BackendStandIn's gate).
  bool act_before_routes() const {
    return next401 > 0 || unreachable || stall_seconds > 0 || !fail_requests.empty() ||
           !drop_requests.empty() || !stall_requests.empty();
  }
};

// The rule of `rules` a request meets, if any; uses up one of a counted rule's times.
std::optional<RequestRule> take_rule(std::vector<RequestRule>& rules, std::string_view method,
                                     std::string_view path);

// Applies the members a test sent; the others keep their values. Nothing changes on an error.
std::expected<void, std::string> apply_switches(const Json& changes, TestSwitches& switches);
Json switches_json(const TestSwitches& switches);

}  // namespace veltrin::dev
