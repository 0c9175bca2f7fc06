/*
 * Signs storage requests under the V4 scheme by reducing a request to one canonical text, hashing
 * it into a string to sign, and signing that with a key derived from the secret, date, region and
 * product. sign_v4 does this for both forms: sign_request_v4 puts the result in an Authorization
 * header, while presign_v4 first writes the signing parameters into the query. A request must be
 * complete before it is signed, since a later change to its query or signed headers no longer
 * matches the signature. The URL and the canonical text use the same encoding functions, so what
 * is signed is what is sent.
 */
#include "oss/sign.h"

#include <time.h>

#include <algorithm>
#include <cstring>

#include "crypto/digest.h"
#include "oss/client_environment.h"
#include "util/encoding.h"
#include "util/secret_bytes.h"
#include "util/text.h"

namespace veltrin {
namespace {

// These three strings are part of the signed text, so a change to any of them changes every
// signature.
constexpr std::string_view kAlgorithm = "OSS4-HMAC-SHA256";
constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
constexpr std::string_view kRequestSuffix = "aliyun_v4_request";

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Changes ASCII letters only and ignores the locale, so header names compare and sort the same on
// every machine.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_blanks(std::string_view text) {
  return trim_chars(text, " \t");
}

std::string format_utc(SigningTime time, const char* format) {
  // SigningTime counts whole seconds since the Unix epoch, which is what time_t holds on this
  // platform, so no scaling is needed.
  const time_t seconds = static_cast<time_t>(time.time_since_epoch().count());
  tm parts{};
  gmtime_r(&seconds, &parts);
  // The longest format used here gives 16 characters, such as 20240102T030405Z. strftime returns 0
  // when the text does not fit, which would yield an empty string.
  char out[32];
  const std::size_t n = strftime(out, sizeof out, format, &parts);
  return std::string(out, n);
}

// Expects a name already in lower case; "X-OSS-Date" would not match.
bool always_signed(std::string_view lower_name) {
  return lower_name.starts_with("x-oss-") || lower_name == "content-type" ||
         lower_name == "content-md5";
}

bool has_header(const HeaderList& headers, std::string_view lower_name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return lower(header.first) == lower_name; });
}

// The listed names that the request carries and that are not signed anyway.
std::vector<std::string> additional_names(const V4Request& request) {
  std::vector<std::string> names;
  for (const auto& name : request.additional_headers) {
    std::string low = lower(name);
    // A name that is signed anyway, or that the request lacks, must stay out of the list, because
    // the list is itself part of the signed text.
    if (!always_signed(low) && has_header(request.headers, low)) names.push_back(std::move(low));
  }
  // Sorting comes first because unique only drops neighbours, and canonical_headers later runs a
  // binary search on the result. {"Host", "host"} ends as {"host"}.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += separator;
    out += pieces[i];
  }
  return out;
}

// "name:value\n" for every signed header, by name.
std::string canonical_headers(const HeaderList& headers, const std::vector<std::string>& extra) {
  std::vector<std::pair<std::string, std::string_view>> lines;
  for (const auto& [name, value] : headers) {
    std::string low = lower(name);
    // Relies on extra being lower-case and sorted, as additional_names leaves it.
    const bool listed = std::binary_search(extra.begin(), extra.end(), low);
    // The value is kept as a view into the request's headers, which outlive this list; only the
    // lowered name needs its own string.
    if (always_signed(low) || listed) lines.emplace_back(std::move(low), trim_blanks(value));
  }
  // Stable, so headers that share a name keep the order in which the request holds them.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : lines) {
    out += name;
    out += ':';
    out += value;
    out += '\n';
  }
  return out;
}

Sha256Digest hmac(std::span<const std::uint8_t> key, std::string_view message) {
  return hmac_sha256(key, as_bytes(message));
}

// Derives the signing key as a chain in which each HMAC result is the key of the next: "aliyun_v4"
// + secret signs the date, then that result signs the region, then the product, then
// "aliyun_v4_request". The last key signs the string to sign. The date must be the one in the
// scope, or the two disagree.
std::string signature_hex(const V4Key& key, std::string_view date, std::string_view to_sign) {
  constexpr std::string_view kKeyPrefix = "aliyun_v4";
  SecretBytes first_key(kKeyPrefix.size() + key.access_key_secret.size());
  std::memcpy(first_key.data(), kKeyPrefix.data(), kKeyPrefix.size());
  std::memcpy(first_key.data() + kKeyPrefix.size(), key.access_key_secret.data(),
              key.access_key_secret.size());
  Sha256Digest k = hmac(first_key.span(), date);
  for (std::string_view step : {key.region, key.product, kRequestSuffix})
    k = hmac(k, step);
  const Sha256Digest signature = hmac(k, to_sign);
  // The derived key can sign any request of that day, region and product, so it is cleared from
  // the stack before returning.
  secure_wipe(k.data(), k.size());
  return hex_encode(signature);
}

}  // namespace

std::string uri_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    // char may be signed; without the cast a byte above 0x7F would be negative and index outside
    // kHex. Byte 0xC3 gives "%C3", a space "%20".
    const auto byte = static_cast<unsigned char>(c);
    if (is_unreserved(byte)) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  return out;
}

std::string encode_object_key(std::string_view key) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const auto slash = key.find('/', start);
    // For the last piece slash is npos, and the huge count is cut by substr to what remains. After
    // a trailing slash start equals the size, which substr accepts and answers with an empty
    // piece.
    out += uri_encode(key.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

void append_hex_lower(std::span<const std::uint8_t> bytes, std::string& out) {
  out += hex_encode(bytes);
}

std::string v4_request_time(SigningTime time) {
  return format_utc(time, "%Y%m%dT%H%M%SZ");
}

std::string v4_canonical_query(const QueryParams& query) {
  // The vendor's order is that of the encoded names; it differs from the raw order only where a
  // reserved byte meets an unreserved one.
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [name, value] : query)
    encoded.emplace_back(uri_encode(name), uri_encode(value));
  // Pairs compare by name, then by value. Raw "a-" sorts before "a/", but encoded "a%2F" sorts
  // before "a-", since '%' is lower than '-'.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out += '&';
    out += name;
    if (!value.empty()) {
      out += '=';
      out += value;
    }
  }
  return out;
}

V4Signature sign_v4(const V4Request& request, const V4Key& key, SigningTime time) {
  const std::string date = format_utc(time, "%Y%m%d");
  const std::vector<std::string> extra = additional_names(request);
  V4Signature out;
  out.additional_headers = join(extra, ";");
  // Lines in order: method, URI, query, headers, additional names, payload marker. Each header
  // line already ends in a newline, so the one added after them leaves a blank line. The
  // additional names keep their line even when empty.
  out.canonical_request = request.method + "\n" + request.canonical_uri + "\n" +
                          v4_canonical_query(request.query) + "\n" +
                          canonical_headers(request.headers, extra) + "\n" +
                          out.additional_headers + "\n" + std::string(kUnsignedPayload);
  out.scope = date + "/" + std::string(key.region) + "/" + std::string(key.product) + "/" +
              std::string(kRequestSuffix);
  // The date in the scope and the request time come from the same instant, so they cannot fall on
  // different days around midnight.
  out.string_to_sign = std::string(kAlgorithm) + "\n" + v4_request_time(time) + "\n" + out.scope +
                       "\n" + sha256_hex(as_bytes(out.canonical_request));
  out.signature = signature_hex(key, date, out.string_to_sign);
  return out;
}

std::string v4_authorization(const V4Key& key, const V4Signature& signature) {
  std::string out = std::string(kAlgorithm) + " Credential=" + std::string(key.access_key_id) +
                    "/" + signature.scope;
  if (!signature.additional_headers.empty()) {
    out += ",AdditionalHeaders=" + signature.additional_headers;
  }
  out += ",Signature=" + signature.signature;
  return out;
}

// Appends to the caller's query without looking for earlier entries, so the request must not
// already carry these parameters. The signature is returned and not added to the query.
V4Signature presign_v4(V4Request& request, const V4Key& key, SigningTime time,
                       std::chrono::seconds expires, std::string_view security_token) {
  const std::string scope = format_utc(time, "%Y%m%d") + "/" + std::string(key.region) + "/" +
                            std::string(key.product) + "/" + std::string(kRequestSuffix);
  // Depends on the headers alone, so sign_v4 finds the same names again after the query has grown.
  const std::string additional = join(additional_names(request), ";");
  auto& query = request.query;
  query.emplace_back("x-oss-signature-version", std::string(kAlgorithm));
  query.emplace_back("x-oss-date", v4_request_time(time));
  query.emplace_back("x-oss-expires", std::to_string(expires.count()));
  query.emplace_back("x-oss-credential", std::string(key.access_key_id) + "/" + scope);
  if (!security_token.empty()) query.emplace_back("x-oss-security-token", security_token);
  if (!additional.empty()) query.emplace_back("x-oss-additional-headers", additional);
  // Runs after all the parameters are in place, because the canonical query covers them.
  return sign_v4(request, key, time);
}

SignedRequest sign_request_v4(const OssCredentials& credentials, std::string_view method,
                              std::string_view key, const QueryParams& query) {
  // One reading of the clock serves the request time, the scope and the signing key alike.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return sign_request_v4(credentials, method, key, query, client_environment().storage_domain, now);
}

SignedRequest sign_request_v4(const OssCredentials& credentials, std::string_view method,
                              std::string_view key, const QueryParams& query,
                              std::string_view storage_domain, SigningTime time) {
  const std::string host =
      credentials.bucket + ".oss-" + credentials.region + "." + std::string(storage_domain);
  const std::string path = "/" + encode_object_key(key);
  const std::string request_time = v4_request_time(time);

  // The bucket is part of the signed URI although the URL below carries it in the host name.
  // "host" is not among the names signed by default, so it is listed as an additional header.
  V4Request request{
      .method = std::string(method),
      .canonical_uri = "/" + uri_encode(credentials.bucket) + path,
      .query = query,
      .headers = {{"host", host},
                  {"x-oss-content-sha256", std::string(kUnsignedPayload)},
                  {"x-oss-date", request_time}},
      .additional_headers = {"host"},
  };
  const bool with_token = !credentials.security_token.empty();
  // Must precede sign_v4: the token is an x-oss- header and so belongs to the signed text.
  if (with_token) request.headers.emplace_back("x-oss-security-token", credentials.security_token);
  // Holds views into the credentials, which must outlive it; product keeps its default "oss".
  const V4Key signing_key{.access_key_id = credentials.access_key_id,
                          .access_key_secret = credentials.access_key_secret,
                          .region = credentials.region};
  const V4Signature signature = sign_v4(request, signing_key, time);

  SignedRequest out;
  // The same function that fed the signature writes the URL's query, so order and encoding agree.
  const std::string canonical_query = v4_canonical_query(query);
  out.url = "https://" + host + path + (canonical_query.empty() ? "" : "?" + canonical_query);
  out.headers = {{"Authorization", v4_authorization(signing_key, signature)},
                 {"x-oss-date", request_time},
                 {"x-oss-content-sha256", std::string(kUnsignedPayload)},
                 {"Host", host}};
  if (with_token) out.headers.emplace_back("x-oss-security-token", credentials.security_token);
  return out;
}

}  // namespace veltrin
