/*
 * Holds the expected values for V4 signing as inline constants, so the tests that include the
 * header share one copy. H1 comes with its canonical request, string to sign and final header,
 * which shows at which stage a signer goes astray; the others give just the end result.
 */
#pragma once

// The object storage vendor's published V4 signature vectors, as data: the client's signer and
// the stand-in's independent verifier are both checked against them.
namespace veltrin::testing::oss_v4 {

// Parameters are sorted by their encoded names, and one without a value has no "=". The second
// blank line is the empty list of additional headers.
inline constexpr const char* kH1CanonicalRequest =
    "PUT\n"
    "/bucket/1234%2B-/123/1.txt\n"
    "%2Bparam1=value3&%2Bparam2&%7Cparam1=value4&%7Cparam2&param1=value1&param2\n"
    "content-type:text/plain\n"
    "x-oss-content-sha256:UNSIGNED-PAYLOAD\n"
    "x-oss-date:20231216T162057Z\n"
    "x-oss-head1:value\n"
    "\n"
    "\n"
    "UNSIGNED-PAYLOAD";
// The last line is the SHA-256 of the canonical request, so one changed byte above alters it.
inline constexpr const char* kH1StringToSign =
    "OSS4-HMAC-SHA256\n"
    "20231216T162057Z\n"
    "20231216/cn-hangzhou/oss/aliyun_v4_request\n"
    "f4613657f1b108998e8dbd10a1aa5da621dc2c6e02c9ddec0f163664848704c4";

inline constexpr const char* kH1Authorization =
    "OSS4-HMAC-SHA256 Credential=ak/20231216/cn-hangzhou/oss/aliyun_v4_request,"
    "Signature=e21d18daa82167720f9b1047ae7e7f1ce7cb77a31e8203a7d5f4624fa0284afe";
inline constexpr const char* kH2Authorization =
    "OSS4-HMAC-SHA256 Credential=ak/20231217/cn-hangzhou/oss/aliyun_v4_request,"
    "Signature=b94a3f999cf85bcdc00d332fbd3734ba03e48382c36fa4d5af5df817395bd9ea";
// Additional headers that are signed must be named here too, sorted and joined by ";".
inline constexpr const char* kH3Authorization =
    "OSS4-HMAC-SHA256 Credential=ak/20231216/cn-hangzhou/oss/aliyun_v4_request,"
    "AdditionalHeaders=abc;zabc,"
    "Signature=4a4183c187c07c8947db7620deb0a6b38d9fbdd34187b6dbaccb316fa251212f";

inline constexpr const char* kQ1Signature =
    "a39966c61718be0d5b14e668088b3fa07601033f6518ac7b523100014269c0fe";
inline constexpr const char* kQ2Signature =
    "3817ac9d206cd6dfc90f1c09c00be45005602e55898f26f5ddb06d7892e1f8b5";
inline constexpr const char* kQ3Signature =
    "6bd984bfe531afb6db1f7550983a741b103a8c58e5e14f83ea474c2322dfa2b7";

}  // namespace veltrin::testing::oss_v4
