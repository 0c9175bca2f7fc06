#include "oss/upload.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/digest.h"
#include "util/encoding.h"

namespace veltrin {
namespace {

std::string base64url(std::string_view text, bool keep_padding = false) {
  std::string out = base64_encode(as_bytes(text));
  for (char& c : out)
    c = c == '+' ? '-' : c == '/' ? '_' : c;
  if (!keep_padding) {
    while (out.ends_with('='))
      out.pop_back();
  }
  return out;
}

std::string token_with(std::string_view payload, bool padded = false) {
  return "eyJhbGciOiJFZERTQSJ9." + base64url(payload, padded) + ".c2lnbmF0dXJl";
}

TEST(Upload, DeviceProofOnlyWhenThePayloadSaysBooleanTrue) {
  // 20 bytes of payload, so its base64 ends in one padding character.
  const std::string proof = R"({"deviceProof":true})";
  struct Case {
    std::string name;
    std::string token;
    bool needed;
  };
  const Case cases[] = {
      {"boolean true", token_with(proof), true},
      {"two pieces only", "h." + base64url(proof), true},
      {"URL-safe characters in the piece", token_with(R"({"sub":"??>>??","deviceProof":true})"),
       true},
      {"no dot", base64url(proof), false},
      {"padded piece", token_with(proof, true), false},
      {"standard alphabet",
       "h." + base64_encode(as_bytes(R"({"sub":"??>>??","deviceProof":true})")), false},
      {"text true", token_with(R"({"deviceProof":"true"})"), false},
      {"number 1", token_with(R"({"deviceProof":1})"), false},
      {"false", token_with(R"({"deviceProof":false})"), false},
      {"member missing", token_with(R"({"sub":"u1"})"), false},
      {"not JSON", token_with("deviceProof=true"), false},
      {"not an object", token_with("[true]"), false},
      {"empty piece", "h..s", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(token_requires_device_proof(c.token), c.needed) << c.name;
}

TEST(Upload, BodiesAreCompactWithMembersInByteOrder) {
  const std::pair<Json, std::string> cases[] = {
      {init_upload_body("a/b.txt", 1048576, false),
       R"({"action":"init","key":"a/b.txt","maxBytes":1048576})"},
      {init_upload_body("k", 18446744073709551615u, true),
       R"({"action":"init","key":"k","maxBytes":18446744073709551615,"retryFailed":true})"},
      {part_upload_body("k", "u1", 3, 5, md5_base64(as_bytes("hello"))),
       R"({"action":"part","bytes":5,"key":"k","md5":"XUFAKrxLKna5cZ2REBfFkg==","partNumber":3,)"
       R"("uploadId":"u1"})"},
      {complete_upload_body("k", "u1", {{"E1", 1}, {"", 2}}),
       R"({"action":"complete","key":"k","parts":[{"etag":"E1","partNumber":1},)"
       R"({"etag":"","partNumber":2}],"uploadId":"u1"})"},
      {abort_upload_body("k", "u1"), R"({"action":"abort","key":"k","uploadId":"u1"})"},
  };
  for (const auto& [body, text] : cases)
    EXPECT_EQ(dump_json(body), text);
  EXPECT_EQ(dump_json(build_complete_parts({})), "[]");
  EXPECT_EQ(md5_base64({}), "1B2M2Y8AsgTpgAmY7PhCfg==");
}

TEST(Upload, EndpointAddressAndSignedRequestText) {
  EXPECT_EQ(upload_endpoint_address("https://api.example"), "https://api.example/api/oss/upload");
  EXPECT_EQ(upload_endpoint_address("https://api.example///"),
            "https://api.example/api/oss/upload");
  EXPECT_EQ(upload_endpoint_address("https://api.example/base/"),
            "https://api.example/base/api/oss/upload");
  EXPECT_EQ(device_request_text("/api/oss/upload", "tok", "1700000000000", "00ff"),
            "veltrin-device-request-v1\nPOST\n/api/oss/upload\n" + sha256_hex(as_bytes("tok")) +
                "\n1700000000000\n00ff");
}

StsInput sts(std::optional<std::string> api_base, std::optional<std::string> auth_token) {
  StsInput input;
  input.access_key_id = "ak";
  input.access_key_secret = "sk";
  input.bucket = "bkt";
  input.region = "cn-hangzhou";
  input.api_base = std::move(api_base);
  input.auth_token = std::move(auth_token);
  return input;
}

// Port 1 on loopback refuses connections, so a request that did go out fails as Http.
constexpr const char* kClosedBase = "http://127.0.0.1:1/base/";

TEST(Upload, RefusalsBeforeAnythingIsSent) {
  const std::string proof_token = token_with(R"({"deviceProof":true})");
  struct Case {
    std::string name;
    StsInput input;
    std::string message;
  };
  Case cases[] = {
      {"no api_base", sts(std::nullopt, "tok"), "缺少容量预留接口，请升级客户端和服务端"},
      {"no token", sts(kClosedBase, std::nullopt), "请重新登录后上传"},
      {"empty token", sts(kClosedBase, ""), "请重新登录后上传"},
      {"proof needed, no signer", sts(kClosedBase, proof_token), "缺少设备签名上下文"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OssClient client = OssClient::create(std::move(c.input));
    auto result = init_multipart_upload(client, "k", 1, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), OssError::message(c.message));
  }

  const OssClient unparsable = OssClient::create(sts("no address", "tok"));
  auto result = abort_multipart_upload(unparsable, "k", "u");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), OssError::Kind::message);
}

TEST(Upload, SignerSeesTheRequestTextAndItsFailureStopsTheCall) {
  const std::string token = token_with(R"({"deviceProof":true})");
  std::string seen;
  const OssClient client =
      OssClient::create(sts(kClosedBase, token))
          .with_device_signer(
              [&seen](std::string_view text) -> std::expected<std::string, std::string> {
                seen = text;
                return std::unexpected("设备身份不可用");
              });
  auto result = call_upload_endpoint(client, abort_upload_body("k", "u"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), OssError::message("设备身份不可用"));

  const std::string prefix = "veltrin-device-request-v1\nPOST\n/base/api/oss/upload\n" +
                             sha256_hex(as_bytes(token)) + "\n";
  ASSERT_TRUE(seen.starts_with(prefix)) << seen;
  const std::string rest = seen.substr(prefix.size());
  const auto newline = rest.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_EQ(newline, 13u) << "millisecond timestamp";
  EXPECT_EQ(rest.size() - newline - 1, 32u) << "128-bit nonce in hex";
}

TEST(Upload, TransportFailureIsHttpAndNotExpiry) {
  const OssClient client = OssClient::create(sts(kClosedBase, "tok"));
  auto result = complete_multipart_upload(client, "k", "u", {{"E1", 1}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), OssError::Kind::http);
  EXPECT_FALSE(is_sts_token_expired(result.error().text()));
}

}  // namespace
}  // namespace veltrin
