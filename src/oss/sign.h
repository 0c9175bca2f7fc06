#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oss/http.h"
#include "oss/oss_client.h"

namespace veltrin {

// Names and values raw, not yet percent-encoded; an empty value is a parameter without value.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Keeps A-Z a-z 0-9 - . _ ~ and writes every other byte as %XX (upper-case hex).
std::string uri_encode(std::string_view bytes);
// uri_encode of each piece between slashes; the slashes stay, empty pieces too.
std::string encode_object_key(std::string_view key);
void append_hex_lower(std::span<const std::uint8_t> bytes, std::string& out);

// --- The storage service's V4 signature in general (header and pre-signed query form). ---

struct V4Request {
  std::string method;
  std::string canonical_uri;  // "/" + bucket + "/" + encoded key, already encoded
  QueryParams query;
  HeaderList headers;  // as sent; x-oss-*, content-type and content-md5 are always signed
  std::vector<std::string> additional_headers;  // further names to sign, when present
};

struct V4Key {
  std::string_view access_key_id;
  std::string_view access_key_secret;
  std::string_view region;
  std::string_view product = "oss";
};

struct V4Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string scope;               // date/region/product/aliyun_v4_request
  std::string additional_headers;  // lower-case, sorted, ";"-joined
  std::string signature;           // lower-case hex
};

using SigningTime = std::chrono::sys_seconds;

// "%Y%m%dT%H%M%SZ" in UTC.
std::string v4_request_time(SigningTime time);

// Sorted by encoded name, then encoded value; "name=value", or the name alone for an empty value.
std::string v4_canonical_query(const QueryParams& query);

// The header form: the request already carries x-oss-date (and x-oss-security-token with
// temporary credentials).
V4Signature sign_v4(const V4Request& request, const V4Key& key, SigningTime time);
// "OSS4-HMAC-SHA256 Credential=…,AdditionalHeaders=…,Signature=…" (no AdditionalHeaders part
// when there are none).
std::string v4_authorization(const V4Key& key, const V4Signature& signature);

// The pre-signed query form: adds x-oss-signature-version, x-oss-date, x-oss-expires,
// x-oss-credential and, when given or present, x-oss-security-token and x-oss-additional-headers
// to the request's query, and signs; x-oss-signature=<signature> goes after the rest.
V4Signature presign_v4(V4Request& request, const V4Key& key, SigningTime time,
                       std::chrono::seconds expires, std::string_view security_token);

// --- The requests this client sends to the storage service. ---

struct SignedRequest {
  std::string url;     // https://host/path[?canonical query]
  HeaderList headers;  // Authorization, x-oss-date, x-oss-content-sha256, Host[, token]
};

// Signs with the current time and the storage domain of the client environment.
SignedRequest sign_request_v4(const OssCredentials& credentials, std::string_view method,
                              std::string_view key, const QueryParams& query);
// The same at a given instant and domain.
SignedRequest sign_request_v4(const OssCredentials& credentials, std::string_view method,
                              std::string_view key, const QueryParams& query,
                              std::string_view storage_domain, SigningTime time);

}  // namespace veltrin
