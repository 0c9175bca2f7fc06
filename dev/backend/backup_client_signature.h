#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "backend/api_refusal.h"

namespace veltrin::dev {

// The four backup-client header values, as received.
struct BackupClientSignature {
  std::string key;        // standard base64 of the device's Ed25519 public key
  std::string time;       // Unix milliseconds, decimal
  std::string nonce;      // as a device proof's
  std::string signature;  // standard base64
};

// `token` is "" for a request without a session.
std::string backup_client_text(std::string_view method, std::string_view path,
                               std::string_view token, std::string_view time,
                               std::string_view nonce, std::string_view body);

// Everything but the key's registration and the nonce's freshness, which need the service's
// memory: the time window, the nonce's form and the signature over this request and body.
std::expected<void, ApiRefusal> check_backup_client_signature(
    const BackupClientSignature& signed_by, std::string_view method, std::string_view path,
    std::string_view token, std::string_view body, std::chrono::system_clock::time_point now);

}  // namespace veltrin::dev
