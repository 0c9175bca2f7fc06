#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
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
  std::string nonce;      // 32 lower-case hex digits
  std::string signature;  // standard base64 of the Ed25519 signature
};

std::string device_request_text(std::string_view method, std::string_view path,
                                std::string_view token, std::string_view timestamp,
                                std::string_view nonce);
std::string device_login_text(std::string_view phone, std::string_view installation_id,
                              std::string_view timestamp);

bool ed25519_verifies(std::span<const std::uint8_t> public_key, std::string_view message,
                      std::span<const std::uint8_t> signature);

// Everything about a proof but the nonce's freshness, which needs the service's memory: the time
// window, the nonce's form and the signature over the POST of `path` with `token`.
std::expected<void, ApiRefusal> check_device_proof(const DeviceProof& proof, std::string_view path,
                                                   std::string_view token,
                                                   std::span<const std::uint8_t> public_key,
                                                   std::chrono::system_clock::time_point now);

}  // namespace veltrin::dev
