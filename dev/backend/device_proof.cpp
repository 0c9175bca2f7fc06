/*
 * Checks that a request was signed by a device's Ed25519 key, by rebuilding the signed text from
 * the request's own parts. check_device_proof tests the form and age of the timestamp and the form
 * of the nonce first, and decodes and verifies the signature last. While a VerifiedAhead lives,
 * its thread keeps a memo: signatures that verify before record_until_here are remembered, and
 * later checks look there before computing anything.
 */
#include "backend/device_proof.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include "crypto/digest.h"
#include "util/encoding.h"

namespace veltrin::dev {
namespace {

// Takes digits only, tested first because from_chars would accept a minus sign. "-5", "+5" and ""
// give nothing, and so does 9223372036854775808, one above the largest value, through the range
// error.
std::optional<std::int64_t> decimal(std::string_view text) {
  std::int64_t value = 0;
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// 8-4-4-4-12 lower-case hex digits.
bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_lower_hex(text[i])) return false;
  }
  return true;
}

struct SignatureMemo {
  bool active = false;
  bool recording = false;
  std::vector<std::string> good;  // key, signature and message, one after another
};

// One per thread, so it needs no lock, but a check on another thread neither fills nor sees it.
thread_local SignatureMemo memo;

std::string memo_entry(std::span<const std::uint8_t> public_key, std::string_view message,
                       std::span<const std::uint8_t> signature) {
  std::string entry(reinterpret_cast<const char*>(public_key.data()), public_key.size());
  entry.append(reinterpret_cast<const char*>(signature.data()), signature.size());
  entry.append(message);
  return entry;
}

bool verify_now(std::span<const std::uint8_t> public_key, std::string_view message,
                std::span<const std::uint8_t> signature) {
  // Initialised once, on the first check. The lengths must be tested before the call below, which
  // takes bare pointers and reads a fixed number of bytes from the key and the signature.
  static const bool ready = sodium_init() >= 0;
  if (!ready || public_key.size() != crypto_sign_PUBLICKEYBYTES ||
      signature.size() != crypto_sign_BYTES) {
    return false;
  }
  const auto bytes = as_bytes(message);
  return crypto_sign_verify_detached(signature.data(), bytes.data(), bytes.size(),
                                     public_key.data()) == 0;
}

}  // namespace

VerifiedAhead::VerifiedAhead() {
  // Starts with an empty memo, so a thread should hold one VerifiedAhead at a time: a second would
  // wipe the first one's entries, and its end would switch the memo off for both.
  memo = {.active = true, .recording = true, .good = {}};
}

VerifiedAhead::~VerifiedAhead() {
  memo = {};
}

void VerifiedAhead::record_until_here() {
  // The entries stay; from here on they are looked up and no more are added.
  memo.recording = false;
}

std::string join_lines(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (auto line : lines) {
    // The break depends on text gathered so far, so a leading empty line would vanish: "" and "a"
    // give "a". Both callers here begin with a fixed non-empty line; later empty lines keep their
    // break.
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

bool is_fresh_time(std::string_view millis, std::chrono::system_clock::time_point now) {
  const auto value = decimal(millis);
  if (!value) return false;
  // Compared in milliseconds: a huge time must not overflow the clock's finer unit.
  using std::chrono::milliseconds;
  const auto now_ms = std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count();
  const auto window_ms = milliseconds(kDeviceProofWindow).count();
  // Both ends count: a time exactly one window early or late still passes.
  return *value >= now_ms - window_ms && *value <= now_ms + window_ms;
}

bool is_request_nonce(std::string_view text) {
  return (text.size() == 32 && std::ranges::all_of(text, is_lower_hex)) || is_uuid_text(text);
}

std::string device_request_text(std::string_view method, std::string_view path,
                                std::string_view token, std::string_view timestamp,
                                std::string_view nonce) {
  // The signer must build the same lines in the same order, or the signature fails. The token
  // enters as its SHA-256 hex, so the signature is bound to it without the text containing it.
  return join_lines(
      {"veltrin-device-request-v1", method, path, sha256_hex(as_bytes(token)), timestamp, nonce});
}

std::string device_login_text(std::string_view phone, std::string_view installation_id,
                              std::string_view timestamp) {
  return join_lines({"veltrin-device-login-v1", phone, installation_id, timestamp});
}

// libsodium rather than OpenSSL: its verification takes a third of the time, and the stand-in
// checks up to three device signatures for every file a backup sends.
bool ed25519_verifies(std::span<const std::uint8_t> public_key, std::string_view message,
                      std::span<const std::uint8_t> signature) {
  if (!memo.active) return verify_now(public_key, message, signature);
  std::string entry = memo_entry(public_key, message, signature);
  // A miss falls back to a full verification, so the memo can save work but a signature it lacks
  // is not refused for that.
  if (!memo.recording)
    return std::ranges::find(memo.good, entry) != memo.good.end() ||
           verify_now(public_key, message, signature);
  const bool good = verify_now(public_key, message, signature);
  // Failures are not remembered; the same bad signature is verified again next time.
  if (good) memo.good.push_back(std::move(entry));
  return good;
}

std::expected<void, ApiRefusal> check_device_proof(const DeviceProof& proof,
                                                   std::string_view method, std::string_view target,
                                                   std::string_view token,
                                                   std::span<const std::uint8_t> public_key,
                                                   std::chrono::system_clock::time_point now) {
  // is_fresh_time would refuse such text too; testing it here gives malformed and outdated
  // timestamps different messages.
  if (!decimal(proof.timestamp)) {
    return std::unexpected(ApiRefusal{403, "invalid device timestamp"});
  }
  if (!is_fresh_time(proof.timestamp, now)) {
    return std::unexpected(ApiRefusal{403, "device timestamp out of range"});
  }
  if (!is_request_nonce(proof.nonce)) {
    return std::unexpected(ApiRefusal{403, "invalid device nonce"});
  }
  const auto signature = base64_decode(proof.signature);
  // Uses the timestamp as sent, not the parsed number: leading zeros belong to the signed text.
  const std::string text = device_request_text(method, target, token, proof.timestamp, proof.nonce);
  if (!signature || !ed25519_verifies(public_key, text, *signature)) {
    return std::unexpected(ApiRefusal{403, "invalid device signature"});
  }
  return {};
}

}  // namespace veltrin::dev
