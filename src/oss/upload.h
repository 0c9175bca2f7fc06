#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oss/oss_client.h"
#include "oss/oss_error.h"
#include "util/json.h"

namespace veltrin {

// One uploaded part of a multipart upload.
struct CompletedPart {
  std::string etag;
  std::uint32_t part_number = 0;

  friend bool operator==(const CompletedPart&, const CompletedPart&) = default;
};

// Whether the login token asks for a device proof: its second dot-separated piece, read as
// unpadded URL-safe base64, is a JSON object whose "deviceProof" is the boolean true.
bool token_requires_device_proof(std::string_view auth_token);

// The endpoint address: api_base without its trailing slashes, then "/api/oss/upload".
std::string upload_endpoint_address(std::string_view api_base);

// The text the device proof signs: label, method, path, SHA-256 of the token, time, nonce.
std::string device_request_text(std::string_view path, std::string_view auth_token,
                                std::string_view timestamp_ms, std::string_view nonce);

// The request bodies, members in ascending byte order of their names (written so; the JSON type
// keeps the order of insertion).
Json init_upload_body(std::string_view key, std::uint64_t max_bytes, bool retry_failed);
Json part_upload_body(std::string_view key, std::string_view upload_id, std::uint32_t part_number,
                      std::uint64_t bytes, std::string_view md5_base64);
Json complete_upload_body(std::string_view key, std::string_view upload_id,
                          const std::vector<CompletedPart>& parts);
Json abort_upload_body(std::string_view key, std::string_view upload_id);
// [{"etag", "partNumber"}, …] in list order.
Json build_complete_parts(const std::vector<CompletedPart>& parts);

// Standard base64 of the MD5 of the bytes.
std::string md5_base64(std::span<const std::uint8_t> bytes);

// POSTs the body to the backup service's upload endpoint (bearer token, device proof when the
// token asks for it, 120-second time-out) and gives the answer's "data" (null when absent).
std::expected<Json, OssError> call_upload_endpoint(const OssClient& client, const Json& body);

std::expected<std::string, OssError> init_multipart_upload(const OssClient& client,
                                                           std::string_view key,
                                                           std::uint64_t max_bytes,
                                                           bool retry_failed);
// Authorises the part at the endpoint, then PUTs it where the answer says (300-second time-out).
std::expected<CompletedPart, OssError> upload_part(const OssClient& client, std::string_view key,
                                                   std::string_view upload_id,
                                                   std::uint32_t part_number,
                                                   std::span<const std::uint8_t> bytes);
// The same, with the body's MD5 (base64) already taken.
std::expected<CompletedPart, OssError> upload_part_with_md5(
    const OssClient& client, std::string_view key, std::string_view upload_id,
    std::uint32_t part_number, std::span<const std::uint8_t> bytes, std::string_view md5);
// Sent once more at once after a transport failure or a 503.
std::expected<void, OssError> complete_multipart_upload(const OssClient& client,
                                                        std::string_view key,
                                                        std::string_view upload_id,
                                                        const std::vector<CompletedPart>& parts);
// The service knows no such open upload any more (aborted or completed already, or never its
// own): asking again cannot help.
bool upload_is_gone(const OssError& error);
// Never stopped by the client's stop check: this is what a cancel sends.
std::expected<void, OssError> abort_multipart_upload(const OssClient& client, std::string_view key,
                                                     std::string_view upload_id);

}  // namespace veltrin
