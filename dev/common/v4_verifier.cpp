/*
 * Builds and parses V4 request signatures, both as an Authorization header and as a presigned
 * query. The signing path runs from canonical_request() through string_to_sign() to signature(),
 * and sign_headers() and presign_query() both end in it. The parsing functions take a received
 * header apart into the values needed to compute the signature again. Since the result is a hash,
 * each byte of the canonical text counts: order, letter case, escapes and line ends. The functions
 * share no mutable state, so several threads may call them at once.
 */
#include "common/v4_verifier.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace veltrin::dev::v4 {
namespace {

using Digest = std::array<unsigned char, 32>;

// OpenSSL fails these only when out of memory; a stand-in cannot go on after that.
void require(bool ok) {
  // Aborting keeps a digest still filled with zeros from being used as a result.
  if (!ok) {
    std::fputs("fatal: HMAC-SHA256 failed\n", stderr);
    std::abort();
  }
}

Digest hmac(std::string_view key, std::string_view message) {
  Digest out{};
  unsigned int n = 0;
  require(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
               reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(),
               &n) != nullptr);
  return out;
}

// The view points into the digest and must not outlive it. It holds 32 raw bytes, zeros included,
// so its length matters and it is no C string.
std::string_view as_view(const Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

std::string lower_hex(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : digest) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xf];
  }
  return out;
}

std::string sha256_hex(std::string_view text) {
  Digest out{};
  require(SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data()) !=
          nullptr);
  return lower_hex(out);
}

// Changes ASCII letters only, whatever the locale, so the result is the same on each machine.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// Expects a name already in lower case. These headers are signed whenever present, without being
// listed as additional ones.
bool always_signed(std::string_view lower_name) {
  return lower_name.starts_with("x-oss-") || lower_name == "content-type" ||
         lower_name == "content-md5";
}

// Lowers each header's name but not `lower_name`, which the caller must pass in lower case.
bool has_header(const std::vector<NameValue>& headers, std::string_view lower_name) {
  return std::ranges::any_of(
      headers, [&](const NameValue& header) { return lower(header.first) == lower_name; });
}

// Keeps empty pieces: "a//b" gives "a", "" and "b", and an empty text gives one empty piece.
// parse_credential() relies on this to refuse a credential with a gap.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  while (true) {
    const auto at = text.find(separator);
    pieces.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

std::string join(const std::vector<std::string>& pieces, char separator) {
  std::string out;
  for (const auto& piece : pieces) {
    if (!out.empty()) out += separator;
    out += piece;
  }
  return out;
}

// True for an empty text as well, so parse_datetime() checks the length first.
bool all_digits(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Works on bytes, not characters: a space becomes "%20", and the UTF-8 "é" (C3 A9) becomes
// "%C3%A9". The hex digits are upper case, unlike those of lower_hex(), and must stay so for
// signatures to match.
std::string uri_encode(std::string_view bytes, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    // With a signed char, a byte from 0x80 up would be negative and index outside kDigits after
    // the shift.
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~' || (keep_slash && byte == '/');
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0xf];
    }
  }
  return out;
}

// Undoes percent escapes only; a "+" stays a "+". For "%41" the digits 4 and 1 give 4 * 16 + 1 =
// 65, "A".
std::expected<std::string, std::string> uri_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be there: in "%4" i is 0 and 0 + 2 reaches the size 2, so it is refused.
    if (i + 2 >= text.size()) return std::unexpected("bad percent escape");
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::unexpected("bad percent escape");
    out += static_cast<char>(high * 16 + low);
    // Skips the two digits; the loop's own step passes the percent sign.
    i += 2;
  }
  return out;
}

// Bucket "b" with key "a b/c" gives "/b/a%20b/c": slashes in the key separate folders and stay.
// Without a bucket and key the result is "/".
std::string canonical_uri(std::string_view bucket, std::string_view key) {
  if (bucket.empty()) return "/" + uri_encode(key, true);
  return "/" + uri_encode(bucket) + "/" + uri_encode(key, true);
}

std::string canonical_query(const std::vector<NameValue>& query) {
  std::vector<NameValue> encoded;
  encoded.reserve(query.size());
  for (const auto& [name, value] : query)
    encoded.emplace_back(uri_encode(name), uri_encode(value));
  // Sorted after encoding, because escapes change the order: "a-" comes before "a/", but "a%2F"
  // comes before "a-". Sorting pairs also compares whole names first, so the "=" has no part in
  // the order.
  std::ranges::sort(encoded);
  std::vector<std::string> written;
  // A parameter without a value is written as its bare name, "acl" rather than "acl=".
  for (const auto& [name, value] : encoded)
    written.push_back(value.empty() ? name : name + "=" + value);
  return join(written, '&');
}

// Reduces the requested names to those that add something: present in the request and not signed
// anyway. With the headers Host and Content-Type, the list {"Host", "host", "Content-Type",
// "X-Absent"} becomes {"host"}.
std::vector<std::string> additional_header_names(const std::vector<NameValue>& headers,
                                                 const std::vector<std::string>& additional) {
  std::vector<std::string> names;
  for (const auto& name : additional) {
    std::string lowered = lower(trim(name));
    if (!always_signed(lowered) && has_header(headers, lowered))
      names.push_back(std::move(lowered));
  }
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  // canonical_headers() also needs the order for its binary search.
  std::ranges::sort(names);
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::string canonical_headers(const std::vector<NameValue>& headers,
                              const std::vector<std::string>& additional) {
  const auto extra = additional_header_names(headers, additional);
  // Repeated headers are signed as one line with their values joined by commas.
  std::vector<NameValue> lines;
  for (const auto& [name, value] : headers) {
    std::string lowered = lower(name);
    if (!always_signed(lowered) && !std::ranges::binary_search(extra, lowered)) continue;
    auto same = std::ranges::find(lines, lowered, &NameValue::first);
    if (same == lines.end()) {
      lines.emplace_back(std::move(lowered), std::string(trim(value)));
    } else {
      same->second += "," + std::string(trim(value));
    }
  }
  // Each name occurs once by now, so the name alone decides the order, while joined values keep
  // the order in which they came.
  std::ranges::sort(lines);
  std::string out;
  for (const auto& [name, value] : lines)
    out += name + ":" + value + "\n";
  return out;
}

// Lays out method, URI, query, headers, additional names and payload hash, in this order. A part
// that is empty still gets its line, so the positions never shift.
std::string canonical_request(const SignedParts& parts, std::string_view payload_hash) {
  std::string out = parts.method + "\n";
  out += canonical_uri(parts.bucket, parts.key) + "\n";
  out += canonical_query(parts.query) + "\n";
  // Each header line already ends in a line break, so the one added here leaves a blank line after
  // the block.
  out += canonical_headers(parts.headers, parts.additional_headers) + "\n";
  out += join(additional_header_names(parts.headers, parts.additional_headers), ';') + "\n";
  out += payload_hash;
  return out;
}

std::string scope(std::string_view date, std::string_view region) {
  return std::string(date) + "/" + std::string(region) + "/" + std::string(kProduct) + "/" +
         std::string(kTerminator);
}

// Only the hash of the canonical request goes in, so the text stays short however many headers
// were signed. The first eight characters of `datetime` are its date.
std::string string_to_sign(std::string_view datetime, std::string_view region,
                           std::string_view canonical_request) {
  return std::string(kAlgorithm) + "\n" + std::string(datetime) + "\n" +
         scope(datetime.substr(0, 8), region) + "\n" + sha256_hex(canonical_request);
}

std::string signature(std::string_view secret, std::string_view datetime, std::string_view region,
                      std::string_view canonical_request) {
  // Each digest is the key of the next step, so the final key k4 is bound to one day, region and
  // product. The secret itself enters only this first step.
  const Digest k1 = hmac("aliyun_v4" + std::string(secret), datetime.substr(0, 8));
  const Digest k2 = hmac(as_view(k1), region);
  const Digest k3 = hmac(as_view(k2), kProduct);
  const Digest k4 = hmac(as_view(k3), kTerminator);
  return lower_hex(hmac(as_view(k4), string_to_sign(datetime, region, canonical_request)));
}

std::string format_datetime(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // Sixteen characters, as in YYYYMMDDTHHMMSSZ, and the terminating zero.
  char text[17];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

std::expected<std::chrono::system_clock::time_point, std::string> parse_datetime(
    std::string_view text) {
  // The digits are checked before atoi sees them, as it would accept a sign or blanks and read
  // letters as 0.
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z' || !all_digits(text.substr(0, 8)) ||
      !all_digits(text.substr(9, 6))) {
    return std::unexpected("not a request time of the form YYYYMMDDTHHMMSSZ");
  }
  auto number = [&](std::size_t at, std::size_t length) {
    return std::atoi(std::string(text.substr(at, length)).c_str());
  };
  std::tm utc{};
  // std::tm counts years from 1900 and months from 0.
  utc.tm_year = number(0, 4) - 1900;
  utc.tm_mon = number(4, 2) - 1;
  utc.tm_mday = number(6, 2);
  utc.tm_hour = number(9, 2);
  utc.tm_min = number(11, 2);
  utc.tm_sec = number(13, 2);
  // timegm writes the normalised fields back into its argument, so it gets a copy and `utc` keeps
  // what the text said. 30 February comes back as a day in March and is refused. The year needs no
  // comparison, since it moves only when another field does.
  std::tm check = utc;
  const std::time_t seconds = timegm(&check);
  // timegm normalises out-of-range fields; a changed field means the text named no real time.
  if (check.tm_mon != utc.tm_mon || check.tm_mday != utc.tm_mday || check.tm_hour != utc.tm_hour ||
      check.tm_min != utc.tm_min || check.tm_sec != utc.tm_sec) {
    return std::unexpected("not a valid request time");
  }
  return std::chrono::system_clock::from_time_t(seconds);
}

// Exactly five pieces, none empty; an id with a slash in it would make six and be refused. Whether
// date, region and product are the expected ones is left to the caller.
std::expected<CredentialScope, std::string> parse_credential(std::string_view text) {
  const auto pieces = split(text, '/');
  if (pieces.size() != 5 || std::ranges::any_of(pieces, &std::string::empty)) {
    return std::unexpected("credential is not <id>/<date>/<region>/<product>/<terminator>");
  }
  return CredentialScope{pieces[0], pieces[1], pieces[2], pieces[3], pieces[4]};
}

std::expected<Authorization, std::string> parse_authorization(std::string_view value) {
  // The space belongs to the prefix, so a longer algorithm name that merely begins the same way
  // doesn't match.
  const std::string prefix = std::string(kAlgorithm) + " ";
  if (!value.starts_with(prefix)) return std::unexpected("unknown authorization algorithm");
  value.remove_prefix(prefix.size());
  Authorization out;
  bool have_credential = false;
  for (const auto& item : split(value, ',')) {
    const std::string_view field = trim(item);
    // Splits at the first "=", so further ones stay part of the value.
    const auto equals = field.find('=');
    if (equals == std::string_view::npos) return std::unexpected("malformed authorization field");
    const std::string_view name = field.substr(0, equals);
    const std::string_view content = field.substr(equals + 1);
    if (name == "Credential") {
      auto credential = parse_credential(content);
      if (!credential) return std::unexpected(credential.error());
      out.credential = std::move(*credential);
      have_credential = true;
    } else if (name == "AdditionalHeaders") {
      // Kept as sent; additional_header_names() lowers, filters and sorts them when the canonical
      // request is built.
      out.additional_headers = split(content, ';');
    } else if (name == "Signature") {
      out.signature = std::string(content);
    } else {
      return std::unexpected("unknown authorization field");
    }
  }
  // AdditionalHeaders may be absent, since a request can do without them; the other two fields may
  // not.
  if (!have_credential || out.signature.empty()) {
    return std::unexpected("authorization lacks Credential or Signature");
  }
  return out;
}

// Takes `parts` by value, so the headers added here don't reach the caller's copy. The result
// starts with Authorization, followed by the caller's headers and the added ones, ready to send
// together.
std::vector<NameValue> sign_headers(const Credentials& credentials, std::string_view region,
                                    std::string_view datetime, SignedParts parts) {
  // The x-oss- headers have to be in place before canonical_request() runs, because that prefix is
  // always signed.
  parts.headers.emplace_back("x-oss-date", std::string(datetime));
  if (!has_header(parts.headers, "x-oss-content-sha256")) {
    parts.headers.emplace_back("x-oss-content-sha256", std::string(kUnsignedPayload));
  }
  if (!credentials.security_token.empty()) {
    parts.headers.emplace_back("x-oss-security-token", credentials.security_token);
  }
  const std::string request = canonical_request(parts, kUnsignedPayload);
  std::string authorization = std::string(kAlgorithm) + " Credential=" + credentials.access_key_id +
                              "/" + scope(datetime.substr(0, 8), region);
  // The same filter that the canonical request uses, so the names listed are exactly those signed
  // as additional.
  const auto extra = additional_header_names(parts.headers, parts.additional_headers);
  if (!extra.empty()) authorization += ",AdditionalHeaders=" + join(extra, ';');
  authorization +=
      ",Signature=" + signature(credentials.access_key_secret, datetime, region, request);
  std::vector<NameValue> headers{{"Authorization", std::move(authorization)}};
  headers.insert(headers.end(), parts.headers.begin(), parts.headers.end());
  return headers;
}

// Puts into the query what sign_headers() puts into headers, so the resulting URL carries its own
// proof. Headers in `parts` that get signed must be sent with the request as well.
PresignedQuery presign_query(const Credentials& credentials, std::string_view region,
                             std::string_view datetime, std::chrono::seconds expires,
                             SignedParts parts) {
  // The parameters are part of the canonical query, so they must all be added before the signature
  // is computed; changing x-oss-expires later, for instance, would break it.
  parts.query.emplace_back("x-oss-signature-version", std::string(kAlgorithm));
  parts.query.emplace_back("x-oss-credential",
                           credentials.access_key_id + "/" + scope(datetime.substr(0, 8), region));
  parts.query.emplace_back("x-oss-date", std::string(datetime));
  parts.query.emplace_back("x-oss-expires", std::to_string(expires.count()));
  if (!credentials.security_token.empty()) {
    parts.query.emplace_back("x-oss-security-token", credentials.security_token);
  }
  const auto extra = additional_header_names(parts.headers, parts.additional_headers);
  if (!extra.empty()) parts.query.emplace_back("x-oss-additional-headers", join(extra, ';'));
  PresignedQuery out;
  out.signature = signature(credentials.access_key_secret, datetime, region,
                            canonical_request(parts, kUnsignedPayload));
  // The signature can't cover itself, so it is appended after the signed query, out of sorted
  // order. Being lower-case hex, it needs no encoding.
  out.query = canonical_query(parts.query) + "&x-oss-signature=" + out.signature;
  return out;
}

}  // namespace veltrin::dev::v4
