/*
 * Decides whether a request was signed with the secret of the access key it names.
 * verify_signature() picks the mode: an Authorization header, or else signature parameters in the
 * query. Both modes check the credential scope, fetch the secret from the CredentialBook, check
 * the time, and then compute the signature anew from the request and compare it with the one
 * given. The first check that fails decides the error returned. The book holds one fixed service
 * pair and a mutex-guarded map of temporary credentials.
 */
#include "storage/request_auth.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>

namespace veltrin::dev {
namespace {

using std::chrono::seconds;

constexpr auto kAllowedSkew = std::chrono::minutes(15);
// 604800 seconds, itself still accepted as a lifetime.
constexpr std::int64_t kMaxPresignSeconds = 7 * 24 * 3600;

// HTTP header names ignore case. Folding covers ASCII letters only, so the process locale has no
// say, and names of different lengths are unequal.
bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return fold(x) == fold(y);
  });
}

ServiceError signature_mismatch() {
  return {403, "SignatureDoesNotMatch",
          "The request signature we calculated does not match the signature you provided. Check "
          "your key and signing method."};
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not tell
// how much of a guess was right. It reads expected.size() bytes of both, hence the size test
// first.
bool same_signature(std::string_view expected, std::string_view given) {
  return expected.size() == given.size() &&
         CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

// Leaves the scope's date to request_time(), which has the request's own time to compare it with.
std::expected<void, ServiceError> check_scope(const v4::CredentialScope& credential,
                                              const SigningContext& context) {
  if (credential.product != v4::kProduct || credential.terminator != v4::kTerminator) {
    return std::unexpected(invalid_argument("Invalid credential scope."));
  }
  if (credential.region != context.region) {
    return std::unexpected(invalid_argument("Invalid signing region in the credential scope."));
  }
  return {};
}

// The request time, which must lie on the scope's date.
std::expected<std::chrono::system_clock::time_point, ServiceError> request_time(
    std::string_view datetime, const v4::CredentialScope& credential) {
  auto when = v4::parse_datetime(datetime);
  if (!when) return std::unexpected(invalid_argument("x-oss-date is missing or invalid."));
  // The first eight characters are the day: "20240102T030405Z" needs the scope date "20240102".
  if (datetime.substr(0, 8) != credential.date) {
    return std::unexpected(invalid_argument("Invalid signing date in the credential scope."));
  }
  return *when;
}

std::expected<void, ServiceError> verify_header_mode(const IncomingRequest& request,
                                                     const CredentialBook& credentials,
                                                     const SigningContext& context) {
  auto authorization = v4::parse_authorization(request.header("Authorization"));
  if (!authorization) {
    return std::unexpected(invalid_argument("Authorization header is invalid."));
  }
  const v4::CredentialScope& credential = authorization->credential;
  if (auto scope = check_scope(credential, context); !scope) return std::unexpected(scope.error());
  // An absent token header reads as an empty string, which secret_for() refuses for temporary
  // keys.
  auto secret = credentials.secret_for(credential.access_key_id,
                                       request.header("x-oss-security-token"), context.now);
  if (!secret) return std::unexpected(secret.error());
  const std::string datetime = request.header("x-oss-date");
  auto when = request_time(datetime, credential);
  if (!when) return std::unexpected(when.error());
  // Applies in both directions, limits included: at 12:00 a request dated from 11:45 to 12:15
  // passes.
  if (*when > context.now + kAllowedSkew || *when < context.now - kAllowedSkew) {
    return std::unexpected(
        ServiceError{403, "RequestTimeTooSkewed",
                     "The difference between the request time and the current time is too large."});
  }
  // The same constant goes into the canonical request below, so no other payload value could be
  // verified here.
  if (request.header("x-oss-content-sha256") != v4::kUnsignedPayload) {
    return std::unexpected(invalid_argument("x-oss-content-sha256 must be UNSIGNED-PAYLOAD."));
  }
  const v4::SignedParts parts{request.method, context.bucket,  request.key,
                              request.query,  request.headers, authorization->additional_headers};
  const std::string expected = v4::signature(*secret, datetime, context.region,
                                             v4::canonical_request(parts, v4::kUnsignedPayload));
  if (!same_signature(expected, authorization->signature)) {
    return std::unexpected(signature_mismatch());
  }
  return {};
}

// Takes its input from query parameters and, in place of the skew limit, lets the request state
// its own lifetime.
std::expected<void, ServiceError> verify_query_mode(const IncomingRequest& request,
                                                    const CredentialBook& credentials,
                                                    const SigningContext& context) {
  if (request.param("x-oss-signature-version") != v4::kAlgorithm) {
    return std::unexpected(invalid_argument("x-oss-signature-version is invalid."));
  }
  auto credential = v4::parse_credential(request.param("x-oss-credential"));
  if (!credential) return std::unexpected(invalid_argument("x-oss-credential is invalid."));
  if (auto scope = check_scope(*credential, context); !scope) return std::unexpected(scope.error());
  auto secret = credentials.secret_for(credential->access_key_id,
                                       request.param("x-oss-security-token"), context.now);
  if (!secret) return std::unexpected(secret.error());
  const std::string datetime = request.param("x-oss-date");
  auto when = request_time(datetime, *credential);
  if (!when) return std::unexpected(when.error());
  const std::string expires_text = request.param("x-oss-expires");
  std::int64_t expires = 0;
  const auto parsed =
      std::from_chars(expires_text.data(), expires_text.data() + expires_text.size(), expires);
  // "" and "60s" fail to parse as a whole number. from_chars does accept a minus sign, so the
  // lower bound is needed, and the upper one keeps the addition below small.
  if (parsed.ec != std::errc() || parsed.ptr != expires_text.data() + expires_text.size() ||
      expires < 1 || expires > kMaxPresignSeconds) {
    return std::unexpected(invalid_argument("x-oss-expires is invalid."));
  }
  // Signed at 12:00:00 with a lifetime of 60, a request still passes at 12:01:00 exactly.
  if (context.now > *when + seconds(expires)) {
    return std::unexpected(ServiceError{403, "AccessDenied", "Request has expired."});
  }
  // The query starts empty and is filled without x-oss-signature, since a signature cannot cover
  // itself.
  v4::SignedParts parts{request.method, context.bucket, request.key, {}, request.headers, {}};
  for (const auto& pair : request.query) {
    if (pair.first != "x-oss-signature") parts.query.push_back(pair);
  }
  const std::string listed = request.param("x-oss-additional-headers");
  // "a;b" gives "a", then "b": without a further ';', substr(0, npos) takes the remainder. `rest`
  // points into `listed`, which must therefore outlive the loop.
  for (std::string_view rest = listed; !rest.empty();) {
    const auto at = rest.find(';');
    parts.additional_headers.emplace_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  const std::string expected = v4::signature(*secret, datetime, context.region,
                                             v4::canonical_request(parts, v4::kUnsignedPayload));
  if (!same_signature(expected, request.param("x-oss-signature"))) {
    return std::unexpected(signature_mismatch());
  }
  return {};
}

}  // namespace

// The first match wins. A missing header and an empty one both give "", and the callers treat them
// alike.
std::string IncomingRequest::header(std::string_view name) const {
  for (const auto& [header_name, value] : headers) {
    if (same_name(header_name, name)) return value;
  }
  return {};
}

// Unlike param(), tells an empty parameter from a missing one; names must match in case too.
bool IncomingRequest::has_param(std::string_view name) const {
  return std::ranges::any_of(query, [&](const v4::NameValue& pair) { return pair.first == name; });
}

std::string IncomingRequest::param(std::string_view name) const {
  for (const auto& [param_name, value] : query) {
    if (param_name == name) return value;
  }
  return {};
}

CredentialBook::CredentialBook(std::string service_id, std::string service_secret)
    : service_id_(std::move(service_id)), service_secret_(std::move(service_secret)) {}

void CredentialBook::add(TemporaryCredentials credentials) {
  std::lock_guard lock(mutex_);
  // Copied, not moved out, so the stored record keeps its own id. Adding a known id replaces its
  // credentials.
  std::string id = credentials.access_key_id;
  temporary_.insert_or_assign(std::move(id), std::move(credentials));
}

std::expected<std::string, ServiceError> CredentialBook::secret_for(
    const std::string& access_key_id, const std::string& token,
    std::chrono::system_clock::time_point now) const {
  // The service pair needs no token and no lock, as add() changes only the map.
  if (access_key_id == service_id_) return service_secret_;
  std::lock_guard lock(mutex_);
  const auto found = temporary_.find(access_key_id);
  if (found == temporary_.end()) {
    return std::unexpected(
        ServiceError{403, "InvalidAccessKeyId",
                     "The OSS Access Key Id you provided does not exist in our records."});
  }
  // Comes before the expiry test, so only a caller with the right token learns that it has
  // expired. At the very instant of `expires` the credentials no longer count.
  if (token.empty() || token != found->second.security_token) {
    return std::unexpected(
        ServiceError{403, "InvalidSecurityToken", "The security token you provided is invalid."});
  }
  if (now >= found->second.expires) return std::unexpected(security_token_expired());
  return found->second.access_key_secret;
}

// Tells only that a signature is present, by the same two tests as verify_signature(), and not
// that it is valid.
bool carries_signature(const IncomingRequest& request) {
  return !request.header("Authorization").empty() || request.has_param("x-oss-signature");
}

std::expected<void, ServiceError> verify_signature(const IncomingRequest& request,
                                                   const CredentialBook& credentials,
                                                   const SigningContext& context) {
  // The header takes precedence: when both forms are present, the query signature is not verified
  // as one.
  if (!request.header("Authorization").empty()) {
    return verify_header_mode(request, credentials, context);
  }
  if (request.has_param("x-oss-signature")) {
    return verify_query_mode(request, credentials, context);
  }
  return std::unexpected(
      ServiceError{403, "AccessDenied", "Anonymous access is forbidden for this operation."});
}

}  // namespace veltrin::dev
