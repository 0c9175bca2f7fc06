#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "backend/api_refusal.h"

namespace veltrin::dev {

// How far a device-signed request's time may stray from the service's clock, either way.
inline constexpr std::chrono::minutes kDeviceProofWindow{5};

// The three proof header values, as received.
struct DeviceProof {
  std::string timestamp;  // Unix milliseconds, decimal
  // 32 lower-case hex digits (the native side) or a lower-case UUID text (the page)
  std::string nonce;
  std::string signature;  // standard base64 of the Ed25519 signature
};

// The lines of a signed text, joined by single line feeds, none at the end.
std::string join_lines(std::initializer_list<std::string_view> lines);

std::string device_request_text(std::string_view method, std::string_view path,
                                std::string_view token, std::string_view timestamp,
                                std::string_view nonce);
std::string device_login_text(std::string_view phone, std::string_view installation_id,
                              std::string_view timestamp);

bool ed25519_verifies(std::span<const std::uint8_t> public_key, std::string_view message,
                      std::span<const std::uint8_t> signature);

// While one lives, the signatures that ed25519_verifies finds good on this thread are kept until
// it ends; before record_until_here() they are recorded, after it they are looked up. So a
// request's signatures can be checked before the handler takes the service's lock and the
// handler's own checks, all of them and in their order, find the answer without the arithmetic.
class VerifiedAhead {
 public:
  VerifiedAhead();
  ~VerifiedAhead();
  VerifiedAhead(const VerifiedAhead&) = delete;
  VerifiedAhead& operator=(const VerifiedAhead&) = delete;
  void record_until_here();
};

// Whether a time (Unix milliseconds, decimal) lies within kDeviceProofWindow of `now`.
bool is_fresh_time(std::string_view millis, std::chrono::system_clock::time_point now);
// The two nonce forms the clients send.
bool is_request_nonce(std::string_view text);

// Everything about a proof but the nonce's freshness, which needs the service's memory: the time
// window, the nonce's form and the signature over `method` (upper case) of `target` (the path
// with its query, as sent) with `token`.
std::expected<void, ApiRefusal> check_device_proof(const DeviceProof& proof,
                                                   std::string_view method, std::string_view target,
                                                   std::string_view token,
                                                   std::span<const std::uint8_t> public_key,
                                                   std::chrono::system_clock::time_point now);

}  // namespace veltrin::dev
