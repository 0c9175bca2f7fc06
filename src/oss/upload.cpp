/*
 * Runs a multipart upload in which an upload endpoint authorises each step and the part bytes go
 * straight to the storage address it names. init_multipart_upload obtains an upload ID,
 * upload_part uses it to get a URL and headers and then sends the bytes there, and
 * complete_multipart_upload or abort_multipart_upload ends the upload. Requests to the endpoint go
 * through call_endpoint, which checks the login, adds a device proof where required, unwraps the
 * answer and passes the outcome through without_credentials. The ETag and number returned for each
 * part must be kept, as completion lists them.
 */
#include "oss/upload.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include "crypto/digest.h"
#include "oss/credential_redaction.h"
#include "util/encoding.h"
#include "util/logging.h"
#include "util/random.h"

namespace veltrin {
namespace {

const log::Logger kLog{"veltrin_lib::oss"};

// Limits for a whole exchange: two minutes for a JSON call to the endpoint, five for sending one
// part.
constexpr std::chrono::milliseconds kEndpointTimeout{120'000};
constexpr std::chrono::milliseconds kPartTimeout{300'000};
// First line of the text a device signs; the verifying side must build the same text, so it cannot
// change on one side alone.
constexpr std::string_view kDeviceRequestLabel = "veltrin-device-request-v1";

constexpr std::string_view kNoEndpoint = "缺少容量预留接口，请升级客户端和服务端";
constexpr std::string_view kNotLoggedIn = "请重新登录后上传";
constexpr std::string_view kNoSigner = "缺少设备签名上下文";
constexpr std::string_view kRefused = "上传授权失败";
constexpr std::string_view kNoUploadId = "缺少已预留容量的上传 ID";
constexpr std::string_view kNoPartUrl = "缺少分片授权 URL";
constexpr std::string_view kNoPartHeaders = "缺少分片授权签名";
constexpr std::string_view kBadPartHeader = "无效分片授权头";

// Decodes the URL-safe alphabet by translating it to the standard one and restoring the padding.
std::optional<std::vector<std::uint8_t>> base64url_unpadded(std::string_view text) {
  std::string standard;
  standard.reserve(text.size() + 3);
  for (char c : text) {
    // These belong to the standard alphabet or to padding; letting them through would accept a
    // second spelling of the same bytes.
    if (c == '+' || c == '/' || c == '=') return std::nullopt;
    standard += c == '-' ? '+' : c == '_' ? '/' : c;
  }
  // A remainder of one character carries 6 bits, less than a byte, so no input encodes to that
  // length. Remainders of 2 and 3 get two and one '=' below.
  if (standard.size() % 4 == 1) return std::nullopt;
  while (standard.size() % 4 != 0)
    standard += '=';
  auto bytes = base64_decode(standard);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Clamps instead of letting the cast wrap: 70000 becomes 65535, where a bare cast would give 4464,
// and a negative status becomes 0.
std::uint16_t status_of(long status) {
  return static_cast<std::uint16_t>(
      std::clamp<long>(status, 0, std::numeric_limits<std::uint16_t>::max()));
}

std::string milliseconds_now() {
  using namespace std::chrono;
  return std::to_string(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// 16 random bytes, written as 32 hex digits.
std::string fresh_nonce() {
  std::array<std::uint8_t, 16> bytes{};
  random_fill(bytes);
  return hex_encode(bytes);
}

// The member of an object; null when absent or when the value is no object.
const Json* member_of(const Json& object, const char* name) {
  // The returned pointer leads into the object and is valid only while that object lives. A member
  // whose value is JSON null still gives a non-null pointer, so callers check the type as well.
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Six lines joined by newlines, with none at the end: label, POST, path, token hash, timestamp,
// nonce. Order and separators are part of what is signed.
std::string hashed_request_text(std::string_view path, std::string_view token_hash,
                                std::string_view timestamp_ms, std::string_view nonce) {
  std::string text(kDeviceRequestLabel);
  for (std::string_view line : {std::string_view("POST"), path, token_hash, timestamp_ms, nonce}) {
    text += '\n';
    text += line;
  }
  return text;
}

// The three proof headers, or the reason the request must not go out.
std::expected<HeaderList, OssError> device_proof_headers(const OssClient& client,
                                                         const UploadEndpoint& endpoint) {
  if (!client.has_device_signer())
    return std::unexpected(OssError::message(std::string(kNoSigner)));
  // Timestamp and nonce are made once, signed, and then moved into the headers, so the receiver
  // sees the very values the signature covers.
  std::string timestamp = milliseconds_now();
  std::string nonce = fresh_nonce();
  auto signature = client.device_signer_call(
      hashed_request_text(endpoint.path, endpoint.token_hash, timestamp, nonce));
  if (!signature) return std::unexpected(OssError::message(signature.error()));
  return HeaderList{{"x-device-timestamp", std::move(timestamp)},
                    {"x-device-nonce", std::move(nonce)},
                    {"x-device-signature", std::move(*signature)}};
}

// What may stop a request to the upload endpoint.
enum class Cut {
  any_time,        // the client's stop, before and during
  before_sending,  // the client's stop until it goes out, then only the program's end
  never,           // an abort, which is what a cancel sends
};

// Picks the predicate that may cut the request at any point; null means that nothing but the
// timeout ends it early.
const StopPredicate* stop_during(const OssClient& client, Cut cut) {
  switch (cut) {
    case Cut::any_time:
      return client.stop();
    case Cut::before_sending:
      return client.quit();
    case Cut::never:
      return nullptr;
  }
  return nullptr;
}

// Returns the answer's "data" member, or an error from whichever step fails first. The three
// checks at the top come before any network traffic. Callers use call_endpoint instead, because
// errors from here may still contain credentials.
std::expected<Json, OssError> send_to_endpoint(const OssClient& client, const Json& body, Cut cut) {
  if (!client.api_base()) return std::unexpected(OssError::message(std::string(kNoEndpoint)));
  const auto& token = client.auth_token();
  if (!token || token->empty()) {
    return std::unexpected(OssError::message(std::string(kNotLoggedIn)));
  }
  const auto& endpoint = *client.upload_endpoint();
  if (!endpoint) return std::unexpected(OssError::message(endpoint.error()));

  const std::string text = dump_json(body);
  HttpRequest request{
      .method = HttpMethod::post,
      .url = endpoint->url,
      .headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}},
      .body = as_bytes(text),
      .total_timeout = kEndpointTimeout,
      .stop = stop_during(client, cut),
      .stop_before_sending = cut == Cut::before_sending ? client.stop() : nullptr};
  // The proof is made for each send, so a repeated call carries a new timestamp and nonce.
  if (endpoint->device_proof) {
    auto proof = device_proof_headers(client, *endpoint);
    if (!proof) return std::unexpected(proof.error());
    request.headers.insert(request.headers.end(), proof->begin(), proof->end());
  }

  auto response = client.http().send(request);
  if (!response) return std::unexpected(OssError::transport(response.error()));
  auto answer = parse_json(response->body);
  // Parsing comes before the status check, so a 502 with an HTML body is reported as a decoding
  // error and not as status 502.
  if (!answer) {
    return std::unexpected(OssError::http("error decoding response body: " + answer.error()));
  }
  const Json* success = member_of(*answer, "success");
  // Both the status and a boolean true are required. A 200 with "success": false becomes a status
  // error with code 200 and the service's own message.
  if (response->status == 200 && success != nullptr && success->is_boolean() &&
      success->get<bool>()) {
    const Json* data = member_of(*answer, "data");
    // Missing data is not an error here; the null it becomes has no members, so a caller that
    // needs one reports that itself.
    return data != nullptr ? *data : Json(nullptr);
  }
  const Json* error = member_of(*answer, "error");
  return std::unexpected(OssError::status(
      status_of(response->status),
      error != nullptr && error->is_string() ? error->get<std::string>() : std::string(kRefused)));
}

// The answer may repeat what it was sent, the login token included.
std::expected<Json, OssError> call_endpoint(const OssClient& client, const Json& body, Cut cut) {
  return without_credentials(client, send_to_endpoint(client, body, cut));
}

// The part's headers by ascending name, whatever order the answer had.
std::expected<HeaderList, OssError> part_headers(const Json& headers) {
  HeaderList out;
  for (const auto& [name, value] : headers.items()) {
    // One value that is not a string rejects the whole set, as the part must not go out with some
    // of its authorised headers left out.
    if (!value.is_string()) return std::unexpected(OssError::message(std::string(kBadPartHeader)));
    out.emplace_back(name, value.get<std::string>());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Without quotes; empty when absent or not plain visible text.
std::string etag_of(const HttpResponse& response) {
  const auto value = response.header("ETag");
  if (!value) return {};
  const bool plain = std::all_of(value->begin(), value->end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Tab and printable ASCII pass; control characters and bytes above 126 make the whole value
    // count as absent.
    return byte == '\t' || (byte >= 32 && byte <= 126);
  });
  if (!plain) return {};
  const auto first = value->find_first_not_of('"');
  // The value is empty or consists of quotes only.
  if (first == std::string_view::npos) return {};
  // For "ab" in quotes, first is 1 and the last character that is no quote is at 2, so the length
  // is 2 - 1 + 1 = 2.
  return std::string(value->substr(first, value->find_last_not_of('"') - first + 1));
}

// Tells failures that may pass from refusals. A 503 counts in both shapes: with a JSON body it is
// a status error, with any other body a decoding error of kind http.
bool worth_repeating(const OssError& error) {
  return error.kind() == OssError::Kind::http ||
         (error.kind() == OssError::Kind::status && error.status_code() == 503);
}

}  // namespace

// Reads the "deviceProof" claim from the payload of a JWT-style token. A token that has no dot,
// cannot be decoded or holds no boolean true there gives false, so an opaque token simply needs no
// proof.
bool token_requires_device_proof(std::string_view auth_token) {
  const auto first_dot = auth_token.find('.');
  if (first_dot == std::string_view::npos) return false;
  std::string_view payload = auth_token.substr(first_dot + 1);
  // Takes the text up to the second dot, or all of it when there is none: "h.p.s" and "h.p" both
  // give "p".
  payload = payload.substr(0, payload.find('.'));
  const auto bytes = base64url_unpadded(payload);
  if (!bytes) return false;
  const auto claims =
      parse_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!claims || !claims->is_object()) return false;
  const auto it = claims->find("deviceProof");
  return it != claims->end() && it->is_boolean() && it->get<bool>();
}

std::string upload_endpoint_address(std::string_view api_base) {
  // Removes all trailing slashes, so "base", "base/" and "base//" lead to the same address.
  while (api_base.ends_with('/'))
    api_base.remove_suffix(1);
  return std::string(api_base) + "/api/oss/upload";
}

// Builds the same text as the sending path, but from the token itself; only the token's hash
// enters the text.
std::string device_request_text(std::string_view path, std::string_view auth_token,
                                std::string_view timestamp_ms, std::string_view nonce) {
  return hashed_request_text(path, sha256_hex(as_bytes(auth_token)), timestamp_ms, nonce);
}

// Each body is written member by member in ascending byte order of the names; Json keeps that
// order of insertion.
Json init_upload_body(std::string_view key, std::uint64_t max_bytes, bool retry_failed) {
  Json body = Json::object();
  body["action"] = "init";
  body["key"] = key;
  body["maxBytes"] = max_bytes;
  // Written only when true; otherwise the member is left out and not sent as false.
  if (retry_failed) body["retryFailed"] = true;
  return body;
}

Json part_upload_body(std::string_view key, std::string_view upload_id, std::uint32_t part_number,
                      std::uint64_t bytes, std::string_view md5_base64) {
  Json body = Json::object();
  body["action"] = "part";
  body["bytes"] = bytes;
  body["key"] = key;
  body["md5"] = md5_base64;
  body["partNumber"] = part_number;
  body["uploadId"] = upload_id;
  return body;
}

Json complete_upload_body(std::string_view key, std::string_view upload_id,
                          const std::vector<CompletedPart>& parts) {
  Json body = Json::object();
  body["action"] = "complete";
  body["key"] = key;
  // "parts" sits between "key" and "uploadId" to keep the byte order of the names.
  body["parts"] = build_complete_parts(parts);
  body["uploadId"] = upload_id;
  return body;
}

Json abort_upload_body(std::string_view key, std::string_view upload_id) {
  Json body = Json::object();
  body["action"] = "abort";
  body["key"] = key;
  body["uploadId"] = upload_id;
  return body;
}

// Keeps the caller's order and neither sorts nor drops duplicates; no parts give an empty array.
Json build_complete_parts(const std::vector<CompletedPart>& parts) {
  Json list = Json::array();
  for (const auto& part : parts) {
    Json entry = Json::object();
    entry["etag"] = part.etag;
    entry["partNumber"] = part.part_number;
    list.push_back(std::move(entry));
  }
  return list;
}

// Encodes the 16 raw digest bytes, not their hex form, which gives 24 characters.
std::string md5_base64(std::span<const std::uint8_t> bytes) {
  return base64_encode(md5(bytes));
}

std::expected<Json, OssError> call_upload_endpoint(const OssClient& client, const Json& body) {
  return call_endpoint(client, body, Cut::any_time);
}

std::expected<std::string, OssError> init_multipart_upload(const OssClient& client,
                                                           std::string_view key,
                                                           std::uint64_t max_bytes,
                                                           bool retry_failed) {
  // Once the service has the init it holds the space: its answer names the upload to abort.
  auto data =
      call_endpoint(client, init_upload_body(key, max_bytes, retry_failed), Cut::before_sending);
  if (!data) return std::unexpected(data.error());
  const Json* upload_id = member_of(*data, "uploadId");
  // Without an ID no part can be sent and nothing can be aborted, so a successful answer that
  // lacks one still counts as a failure.
  if (upload_id == nullptr || !upload_id->is_string()) {
    return std::unexpected(OssError::message(std::string(kNoUploadId)));
  }
  return upload_id->get<std::string>();
}

std::expected<CompletedPart, OssError> upload_part(const OssClient& client, std::string_view key,
                                                   std::string_view upload_id,
                                                   std::uint32_t part_number,
                                                   std::span<const std::uint8_t> bytes) {
  return upload_part_with_md5(client, key, upload_id, part_number, bytes, md5_base64(bytes));
}

// Works in two steps: the endpoint authorises this part by size and MD5, then the bytes go to the
// address it returned. The MD5 is passed on unchecked, so it must belong to exactly these bytes.
// Each call asks for a new authorisation, also when a part is repeated.
std::expected<CompletedPart, OssError> upload_part_with_md5(
    const OssClient& client, std::string_view key, std::string_view upload_id,
    std::uint32_t part_number, std::span<const std::uint8_t> bytes, std::string_view md5) {
  auto data = call_upload_endpoint(
      client, part_upload_body(key, upload_id, part_number, bytes.size(), md5));
  if (!data) return std::unexpected(data.error());
  // url and headers point into data, which therefore has to stay alive until both have been copied
  // into the request.
  const Json* url = member_of(*data, "url");
  if (url == nullptr || !url->is_string()) {
    return std::unexpected(OssError::message(std::string(kNoPartUrl)));
  }
  const Json* headers = member_of(*data, "headers");
  if (headers == nullptr || !headers->is_object()) {
    return std::unexpected(OssError::message(std::string(kNoPartHeaders)));
  }
  auto sorted = part_headers(*headers);
  if (!sorted) return std::unexpected(sorted.error());

  // The address and headers go out exactly as authorised; the client adds nothing of its own.
  HttpRequest request{.method = HttpMethod::put,
                      .url = url->get<std::string>(),
                      .headers = std::move(*sorted),
                      .body = bytes,
                      .total_timeout = kPartTimeout,
                      .stop = client.stop()};
  auto response = client.http().send(request);
  if (!response) {
    // This request bypasses call_endpoint, so its errors are passed through without_credentials
    // here and again for a refused status below.
    return std::unexpected(without_credentials(client, OssError::transport(response.error())));
  }
  if (response->status != 200) {
    return std::unexpected(
        without_credentials(client, OssError::status(status_of(response->status), response->body)));
  }
  // Without its ETag the part could never be completed, on this attempt or a later one.
  std::string etag = etag_of(*response);
  if (etag.empty()) return std::unexpected(OssError::message("missing ETag in part upload answer"));
  return CompletedPart{std::move(etag), part_number};
}

std::expected<void, OssError> complete_multipart_upload(const OssClient& client,
                                                        std::string_view key,
                                                        std::string_view upload_id,
                                                        const std::vector<CompletedPart>& parts) {
  // Built once, so a repeat lists exactly the same parts.
  const Json body = complete_upload_body(key, upload_id, parts);
  // A completion the service has may have gone through: it is told as it ends, not cut.
  auto done = call_endpoint(client, body, Cut::before_sending);
  // At most one repeat, whose outcome replaces the first. A refusal such as 400 with a JSON body
  // is returned at once, since the same body would be refused again.
  if (!done && worth_repeating(done.error())) {
    kLog.warn("completing the upload again", {{"key", key}, {"error", done.error().text()}});
    done = call_endpoint(client, body, Cut::before_sending);
  }
  if (!done) return std::unexpected(done.error());
  return {};
}

// True only for an answered 404 or 409; a timeout or an unreadable answer says nothing about the
// upload and gives false.
bool upload_is_gone(const OssError& error) {
  return error.kind() == OssError::Kind::status &&
         (error.status_code() == 404 || error.status_code() == 409);
}

std::expected<void, OssError> abort_multipart_upload(const OssClient& client, std::string_view key,
                                                     std::string_view upload_id) {
  // Ignores the client's stop, which is usually already set when a cancel leads here and would
  // otherwise suppress the abort. The two-minute timeout still bounds the call.
  auto done = call_endpoint(client, abort_upload_body(key, upload_id), Cut::never);
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace veltrin
