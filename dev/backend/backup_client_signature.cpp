/*
 * Rebuilds the text a backup client signs for one request and checks the Ed25519 signature over
 * it, stopping with a 403 at the first test that fails.
 */
#include "backend/backup_client_signature.h"

#include "backend/device_proof.h"
#include "crypto/digest.h"
#include "util/encoding.h"

namespace veltrin::dev {

std::string backup_client_text(std::string_view method, std::string_view path,
                               std::string_view token, std::string_view time,
                               std::string_view nonce, std::string_view body) {
  // The order of these lines is part of what is signed. Token and body go in as SHA-256 hex, so
  // line breaks inside a body cannot shift the other lines.
  return join_lines({"veltrin-backup-client-v1", method, path, sha256_hex(as_bytes(token)), time,
                     nonce, sha256_hex(as_bytes(body))});
}

std::expected<void, ApiRefusal> check_backup_client_signature(
    const BackupClientSignature& signed_by, std::string_view method, std::string_view path,
    std::string_view token, std::string_view body, std::chrono::system_clock::time_point now) {
  if (!is_fresh_time(signed_by.time, now)) {
    return std::unexpected(ApiRefusal{403, "backup client time out of range"});
  }
  if (!is_request_nonce(signed_by.nonce)) {
    return std::unexpected(ApiRefusal{403, "invalid backup client nonce"});
  }
  const auto key = base64_decode(signed_by.key);
  const auto signature = base64_decode(signed_by.signature);
  const std::string text =
      backup_client_text(method, path, token, signed_by.time, signed_by.nonce, body);
  // Both decoded values are tested before they are dereferenced, and undecodable base64 gets the
  // same refusal as a wrong signature.
  if (!key || !signature || !ed25519_verifies(*key, text, *signature)) {
    return std::unexpected(ApiRefusal{403, "invalid backup client signature"});
  }
  return {};
}

}  // namespace veltrin::dev
