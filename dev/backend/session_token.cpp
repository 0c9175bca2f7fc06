/*
 * Makes and checks session tokens of three pieces, header, payload and signature, in unpadded
 * URL-safe base64 joined by dots. Issuing signs the text of the first two pieces; verifying
 * computes the signature again over the text received, and only then decodes the pieces and checks
 * algorithm, claims and expiry. Both directions use the same signature helper, so they agree on
 * its form. Nothing is remembered between calls: a token stands on the secret and the time given.
 */
#include "backend/session_token.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "crypto/digest.h"
#include "util/encoding.h"
#include "util/json.h"

namespace veltrin::dev {
namespace {

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string text = base64_encode(bytes);
  std::erase(text, '=');
  std::ranges::replace(text, '+', '-');
  std::ranges::replace(text, '/', '_');
  return text;
}

// Unpadded URL-safe base64 only, as a token's pieces are written.
std::optional<std::string> base64url_decode(std::string_view piece) {
  // Refusing the standard alphabet's own characters leaves one accepted spelling for these digits;
  // the replacements below would otherwise let both through.
  if (piece.find_first_of("+/=") != std::string_view::npos) return std::nullopt;
  std::string standard(piece);
  std::ranges::replace(standard, '-', '+');
  std::ranges::replace(standard, '_', '/');
  // Restores the padding: 6 characters get two signs, 7 get one, and for 8 the outer % 4 turns 4
  // into none.
  standard.append((4 - standard.size() % 4) % 4, '=');
  auto bytes = base64_decode(standard);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// The 32-byte MAC comes back as 43 characters of text, so a verifier can compare it with the
// token's last piece without decoding that piece.
std::string signature_piece(std::string_view signed_part, std::string_view secret) {
  return base64url_encode(hmac_sha256(as_bytes(secret), as_bytes(signed_part)));
}

std::expected<SessionClaims, std::string> read_claims(const Json& payload) {
  if (!payload.is_object()) return std::unexpected("token payload is not an object");
  auto user = payload.find("userId");
  auto device = payload.find("deviceId");
  auto proof = payload.find("deviceProof");
  auto exp = payload.find("exp");
  // Each iterator is compared with end() before it is read, and the order of the tests keeps it
  // so. Types are strict: an exp written as 1000.0 or "1000" is refused.
  if (user == payload.end() || !user->is_string() || device == payload.end() ||
      !device->is_string() || proof == payload.end() || !proof->is_boolean() ||
      exp == payload.end() || !exp->is_number_integer()) {
    return std::unexpected("token payload lacks its claims");
  }
  return SessionClaims{
      user->get<std::string>(), device->get<std::string>(), proof->get<bool>(),
      std::chrono::system_clock::time_point(std::chrono::seconds(exp->get<std::int64_t>()))};
}

}  // namespace

std::string issue_session_token(const SessionClaims& claims, std::string_view secret) {
  const Json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  // The cast drops fractions, so an expiry at 1000.9 s is written as 1000 and the token ends that
  // much sooner.
  const Json payload = {
      {"userId", claims.user_id},
      {"deviceId", claims.device_id},
      {"deviceProof", claims.device_proof},
      {"exp", std::chrono::duration_cast<std::chrono::seconds>(claims.expires.time_since_epoch())
                  .count()}};
  std::string signed_part = base64url_encode(as_bytes(dump_json(header))) + "." +
                            base64url_encode(as_bytes(dump_json(payload)));
  return signed_part + "." + signature_piece(signed_part, secret);
}

std::expected<SessionClaims, std::string> verify_session_token(
    std::string_view token, std::string_view secret, std::chrono::system_clock::time_point now) {
  const auto first = token.find('.');
  const auto last = token.rfind('.');
  // "a.b.c" gives 1 and 3. A single dot makes both positions equal, and then there is no separate
  // signature piece.
  if (first == std::string_view::npos || first == last) return std::unexpected("not a token");
  const auto signed_part = token.substr(0, last);
  const std::string expected = signature_piece(signed_part, secret);
  const auto given = token.substr(last + 1);
  // The lengths must match first, since CRYPTO_memcmp reads given.size() bytes from both sides.
  // Its running time does not depend on where the bytes differ, so timing does not tell how much
  // of a guess was right.
  if (given.size() != expected.size() ||
      CRYPTO_memcmp(given.data(), expected.data(), given.size()) != 0) {
    return std::unexpected("bad token signature");
  }
  auto header_text = base64url_decode(token.substr(0, first));
  auto payload_text = base64url_decode(token.substr(first + 1, last - first - 1));
  if (!header_text || !payload_text) return std::unexpected("token is not base64url");
  auto header = parse_json(*header_text);
  // The algorithm is fixed here and not chosen by the header: a correctly signed token that names
  // another one is still refused.
  if (!header || !header->is_object() || !header->contains("alg") || (*header)["alg"] != "HS256") {
    return std::unexpected("token is not HS256");
  }
  auto payload = parse_json(*payload_text);
  if (!payload) return std::unexpected("token payload is not JSON");
  auto claims = read_claims(*payload);
  if (!claims) return claims;
  // The expiry moment itself is already too late: an exp of 1000 is refused at exactly 1000 s.
  if (claims->expires <= now) return std::unexpected("token expired");
  return claims;
}

}  // namespace veltrin::dev
