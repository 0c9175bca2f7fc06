#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The storage service's V4 request signature, written for the stand-ins: they verify what clients
// send and pre-sign what the backup service hands out. Kept apart from the client's own signer so
// that one cannot hide the other's mistakes.
namespace veltrin::dev::v4 {

inline constexpr std::string_view kAlgorithm = "OSS4-HMAC-SHA256";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
inline constexpr std::string_view kProduct = "oss";
inline constexpr std::string_view kTerminator = "aliyun_v4_request";

using NameValue = std::pair<std::string, std::string>;

// What a signature covers. Query names and values are raw (not yet percent-encoded); header names
// may be in any case.
struct SignedParts {
  std::string method;
  std::string bucket;  // empty: the service itself
  std::string key;     // empty: the bucket itself
  std::vector<NameValue> query;
  std::vector<NameValue> headers;
  std::vector<std::string> additional_headers;  // names the signer lists besides the always-signed
};

struct Credentials {
  std::string access_key_id;
  std::string access_key_secret;
  std::string security_token;  // empty for long-term keys
};

// "<access key id>/<date>/<region>/oss/aliyun_v4_request", split.
struct CredentialScope {
  std::string access_key_id;
  std::string date;
  std::string region;
  std::string product;
  std::string terminator;
};

// The parts of an Authorization header value.
struct Authorization {
  CredentialScope credential;
  std::vector<std::string> additional_headers;
  std::string signature;
};

// Keeps A-Z a-z 0-9 - . _ ~ (and "/" when asked); every other byte becomes %XX, upper case.
std::string uri_encode(std::string_view bytes, bool keep_slash = false);
// Percent-decodes; refuses a "%" not followed by two hex digits.
std::expected<std::string, std::string> uri_decode(std::string_view text);

std::string canonical_uri(std::string_view bucket, std::string_view key);
std::string canonical_query(const std::vector<NameValue>& query);
// The lower-case names of the listed headers that are present and not signed anyway, sorted.
std::vector<std::string> additional_header_names(const std::vector<NameValue>& headers,
                                                 const std::vector<std::string>& additional);
std::string canonical_headers(const std::vector<NameValue>& headers,
                              const std::vector<std::string>& additional);
std::string canonical_request(const SignedParts& parts, std::string_view payload_hash);

std::string scope(std::string_view date, std::string_view region);
std::string string_to_sign(std::string_view datetime, std::string_view region,
                           std::string_view canonical_request);
// Lower-case hex; the date of the key is the first eight characters of `datetime`.
std::string signature(std::string_view secret, std::string_view datetime, std::string_view region,
                      std::string_view canonical_request);

// "%Y%m%dT%H%M%SZ" in UTC, and back (strictly that form).
std::string format_datetime(std::chrono::system_clock::time_point when);
std::expected<std::chrono::system_clock::time_point, std::string> parse_datetime(
    std::string_view text);

std::expected<CredentialScope, std::string> parse_credential(std::string_view text);
std::expected<Authorization, std::string> parse_authorization(std::string_view value);

// Header mode: parts.headers plus x-oss-date, x-oss-content-sha256 (when absent) and the security
// token (when there is one), with the Authorization header in front. Those are the headers to send.
std::vector<NameValue> sign_headers(const Credentials& credentials, std::string_view region,
                                    std::string_view datetime, SignedParts parts);

struct PresignedQuery {
  std::string query;  // encoded, ready to follow "?"; x-oss-signature last
  std::string signature;
};

// Query mode: parts.query plus the x-oss-* parameters of a pre-signed address.
PresignedQuery presign_query(const Credentials& credentials, std::string_view region,
                             std::string_view datetime, std::chrono::seconds expires,
                             SignedParts parts);

}  // namespace veltrin::dev::v4
