/*
 * Checks V4 signing of OSS requests in both forms, an Authorization header and a presigned query
 * string, plus the encoding, time and parsing helpers beneath them. The signing tests start from
 * one shared request, vary the credentials, time and additional header names, and compare the
 * results with constants from oss_v4_vectors.h. The intermediate strings get a test of their own,
 * which separates a canonicalization error from one in the later signing steps. The helper tests
 * use literal values, and malformed input to a parser must yield an empty optional.
 */
#include "common/v4_verifier.h"

#include <gtest/gtest.h>

#include "oss_v4_vectors.h"

namespace veltrin::dev::v4 {
namespace {

namespace oss_v4 = ::veltrin::testing::oss_v4;

// The vendor's published vectors: one request, signed in header and in query mode.
const Credentials kKey{"ak", "sk", ""};
const Credentials kTemporaryKey{"ak", "sk", "token"};
constexpr std::string_view kRegion = "cn-hangzhou";

SignedParts vector_request(std::string content_type) {
  SignedParts parts;
  parts.method = "PUT";
  parts.bucket = "bucket";
  parts.key = "1234+-/123/1.txt";
  // The order here is deliberately not the signed order. Sorting has to follow percent-encoding:
  // raw "|" (0x7C) sorts after "p" (0x70), but its encoded form "%7C" sorts before it, as the
  // expected query string below shows.
  parts.query = {{"param1", "value1"}, {"+param1", "value3"}, {"|param1", "value4"},
                 {"+param2", ""},      {"|param2", ""},       {"param2", ""}};
  parts.headers = {{"x-oss-head1", "value"},
                   {"abc", "value"},
                   {"ZAbc", "value"},
                   {"XYZ", "value"},
                   {"content-type", std::move(content_type)}};
  return parts;
}

SignedParts header_vector() {
  SignedParts parts = vector_request("text/plain");
  parts.headers.emplace_back("x-oss-content-sha256", "UNSIGNED-PAYLOAD");
  return parts;
}

// Requires a non-empty list with Authorization in first place. The check is EXPECT because ASSERT
// cannot be used in a function that returns a value.
std::string authorization_of(const std::vector<NameValue>& headers) {
  EXPECT_EQ(headers.front().first, "Authorization");
  return headers.front().second;
}

TEST(V4Verifier, HeaderModeIntermediatesOfFirstVector) {
  SignedParts parts = header_vector();
  // sign_headers receives the time as an argument, but canonical_request sees only these parts, so
  // the date header has to be added by hand.
  parts.headers.emplace_back("x-oss-date", "20231216T162057Z");
  const std::string request = canonical_request(parts, kUnsignedPayload);
  EXPECT_EQ(request, oss_v4::kH1CanonicalRequest);
  EXPECT_EQ(string_to_sign("20231216T162057Z", kRegion, request), oss_v4::kH1StringToSign);
}

TEST(V4Verifier, HeaderModeVectors) {
  struct Case {
    const char* name;
    Credentials credentials;
    std::string datetime;
    std::vector<std::string> additional;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"H1", kKey, "20231216T162057Z", {}, oss_v4::kH1Authorization},
      {"H2", kTemporaryKey, "20231217T034736Z", {}, oss_v4::kH2Authorization},
      {"H3", kKey, "20231216T172512Z", {"ZAbc", "abc"}, oss_v4::kH3Authorization},
      // Names already signed, or absent from the request, drop out of the list.
      {"H3 with extra names",
       kKey,
       "20231216T172512Z",
       {"x-oss-no-exist", "ZAbc", "x-oss-head1", "abc"},
       oss_v4::kH3Authorization},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignedParts parts = header_vector();
    parts.additional_headers = c.additional;
    EXPECT_EQ(authorization_of(sign_headers(c.credentials, kRegion, c.datetime, parts)),
              c.expected);
  }
}

TEST(V4Verifier, QueryModeVectors) {
  struct Case {
    const char* name;
    Credentials credentials;
    std::string datetime;
    std::vector<std::string> additional;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Q1", kKey, "20231217T025437Z", {}, oss_v4::kQ1Signature},
      {"Q2", kTemporaryKey, "20231217T035628Z", {}, oss_v4::kQ2Signature},
      {"Q3", kKey, "20231217T033009Z", {"ZAbc", "abc"}, oss_v4::kQ3Signature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignedParts parts = vector_request("application/octet-stream");
    parts.additional_headers = c.additional;
    // The lifetime is part of the signed query, so changing 599 would change each expected
    // signature.
    const auto presigned =
        presign_query(c.credentials, kRegion, c.datetime, std::chrono::seconds(599), parts);
    EXPECT_EQ(presigned.signature, c.expected);
    EXPECT_TRUE(presigned.query.ends_with("&x-oss-signature=" + c.expected));
  }
}

// Pins the whole string: a parameter with an empty value is written as a bare name without "=",
// the credential date is the first eight characters of the time, and the signature comes last.
TEST(V4Verifier, QueryModeCanonicalQueryOfFirstVector) {
  const auto presigned = presign_query(kKey, kRegion, "20231217T025437Z", std::chrono::seconds(599),
                                       vector_request("application/octet-stream"));
  EXPECT_EQ(presigned.query,
            "%2Bparam1=value3&%2Bparam2&%7Cparam1=value4&%7Cparam2&param1=value1&param2"
            "&x-oss-credential=ak%2F20231217%2Fcn-hangzhou%2Foss%2Faliyun_v4_request"
            "&x-oss-date=20231217T025437Z&x-oss-expires=599"
            "&x-oss-signature-version=OSS4-HMAC-SHA256"
            "&x-oss-signature=" +
                std::string(oss_v4::kQ1Signature));
}

TEST(V4Verifier, EncodingKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(uri_encode("aZ09-._~ /+%\xe4\xb8\xad"), "aZ09-._~%20%2F%2B%25%E4%B8%AD");
  // With true as second argument slashes survive, including the doubled one, so an object path
  // keeps its empty segments.
  EXPECT_EQ(uri_encode("/a b//c/", true), "/a%20b//c/");
  EXPECT_EQ(canonical_uri("bucket", ""), "/bucket/");
  // Decoding accepts hex digits in either case and leaves "+" as a plus, not a space.
  EXPECT_EQ(uri_decode("%E4%b8%ADa+b").value(),
            "\xe4\xb8\xad"
            "a+b");
  for (const char* bad : {"%", "%4", "%G0", "a%2"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(uri_decode(bad).has_value());
  }
}

TEST(V4Verifier, CanonicalQueryWritesValuesWhole) {
  EXPECT_EQ(canonical_query({{"prefix", "a/b"}, {"max-keys", "1000"}}),
            "max-keys=1000&prefix=a%2Fb");
  // Repeated names are all kept and ordered by value, and "&" and "=" inside a value are escaped
  // so they cannot be taken for separators.
  EXPECT_EQ(canonical_query({{"v", "w&x="}, {"a", "2"}, {"a", "1"}}), "a=1&a=2&v=w%26x%3D");
}

TEST(V4Verifier, RequestTimeRoundTripsAndRefusesOtherForms) {
  // A whole number of seconds, since the text form has no fraction and the parsed time must
  // compare equal.
  const auto when = std::chrono::system_clock::from_time_t(1702743657);
  EXPECT_EQ(format_datetime(when), "20231216T162057Z");
  EXPECT_EQ(parse_datetime("20231216T162057Z").value(), when);
  // In order: no final Z, a space for the T, a letter in the day, month 13, 30 February, and hour
  // 24.
  for (const char* bad : {"20231216T162057", "20231216 162057Z", "2023121xT162057Z",
                          "20231332T162057Z", "20230230T000000Z", "20231216T246000Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_datetime(bad).has_value());
  }
}

TEST(V4Verifier, ParsesAuthorizationValues) {
  const auto parsed = parse_authorization(
      "OSS4-HMAC-SHA256 Credential=id/20240102/cn-hangzhou/oss/aliyun_v4_request,"
      "AdditionalHeaders=host;range,Signature=abc");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->credential.access_key_id, "id");
  EXPECT_EQ(parsed->credential.date, "20240102");
  EXPECT_EQ(parsed->credential.region, "cn-hangzhou");
  EXPECT_EQ(parsed->additional_headers, (std::vector<std::string>{"host", "range"}));
  EXPECT_EQ(parsed->signature, "abc");
  // In order: another algorithm name, a credential scope lacking its last part, no signature, and
  // a field without "=".
  for (const char* bad : {"OSS Credential=id/d/r/oss/aliyun_v4_request,Signature=a",
                          "OSS4-HMAC-SHA256 Credential=id/d/r/oss,Signature=a",
                          "OSS4-HMAC-SHA256 Credential=id/d/r/oss/aliyun_v4_request",
                          "OSS4-HMAC-SHA256 Credential=id/d/r/oss/aliyun_v4_request,Sig"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_authorization(bad).has_value());
  }
}

}  // namespace
}  // namespace veltrin::dev::v4
