#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace veltrin::dev {

// What the backup service puts into a login session's token (an HS256 JSON Web Token).
struct SessionClaims {
  std::string user_id;
  std::string device_id;  // empty when the login named no device
  bool device_proof = false;
  std::chrono::system_clock::time_point expires;  // whole seconds
};

std::string issue_session_token(const SessionClaims& claims, std::string_view secret);

// Checks the form, the HS256 signature under `secret` and the expiry against `now`.
std::expected<SessionClaims, std::string> verify_session_token(
    std::string_view token, std::string_view secret, std::chrono::system_clock::time_point now);

}  // namespace veltrin::dev
