/*
 * Checks version 4 request signing for OSS against known answers. A request is turned into a
 * canonical text, then a string to sign, then a signature, which travels either in the
 * Authorization header or, for presigned requests, with parameters in the query. Early tests use
 * the vendor's vectors, later ones cover the encoding and sorting beneath them and the complete
 * signed request. Times are fixed Unix seconds, so each signature can be repeated.
 */
#include "oss/sign.h"

#include <gtest/gtest.h>

#include <string>

#include "oss_v4_vectors.h"

namespace veltrin {
namespace {

namespace oss_v4 = ::veltrin::testing::oss_v4;

SigningTime at(std::int64_t unix_seconds) {
  return SigningTime(std::chrono::seconds(unix_seconds));
}

const V4Key kVendorKey{.access_key_id = "ak", .access_key_secret = "sk", .region = "cn-hangzhou"};

// The request the vendor's published vectors share; the vectors add to it.
V4Request vendor_request(std::string content_type) {
  // The path is handed over already encoded, while query names and values are raw and get encoded
  // during signing. Encoding them here as well would turn %2B into %252B and change the signature.
  return V4Request{
      .method = "PUT",
      .canonical_uri = "/bucket/" + encode_object_key("1234+-/123/1.txt"),
      .query = {{"param1", "value1"},
                {"+param1", "value3"},
                {"|param1", "value4"},
                {"+param2", ""},
                {"|param2", ""},
                {"param2", ""}},
      .headers = {{"x-oss-head1", "value"},
                  {"abc", "value"},
                  {"ZAbc", "value"},
                  {"XYZ", "value"},
                  {"content-type", std::move(content_type)}},
      .additional_headers = {},
  };
}

TEST(Sign, VendorHeaderVectorH1WithIntermediateTexts) {
  V4Request request = vendor_request("text/plain");
  request.headers.emplace_back("x-oss-content-sha256", "UNSIGNED-PAYLOAD");
  request.headers.emplace_back("x-oss-date", "20231216T162057Z");
  // Only the plus sign changes, to %2B; the hyphen and the slashes stay as they are.
  ASSERT_EQ(request.canonical_uri, "/bucket/1234%2B-/123/1.txt");

  // 1702743657 is 2023-12-16 16:20:57 UTC, the same moment as the x-oss-date header above. The two
  // must agree, as both go into the signed text.
  const V4Signature signature = sign_v4(request, kVendorKey, at(1702743657));
  // Comparing each stage in turn shows where a mismatch begins, which the final signature alone
  // cannot tell.
  EXPECT_EQ(signature.canonical_request, oss_v4::kH1CanonicalRequest);
  EXPECT_EQ(signature.string_to_sign, oss_v4::kH1StringToSign);
  EXPECT_EQ(v4_authorization(kVendorKey, signature), oss_v4::kH1Authorization);
}

TEST(Sign, VendorHeaderVectorsH2H3) {
  struct Case {
    std::string name;
    std::int64_t time;
    std::string token;
    std::vector<std::string> additional;
    std::string authorization;
  };
  const std::string h3 = oss_v4::kH3Authorization;
  // The last case expects exactly the H3 result: a listed header that the request lacks, and one
  // that is signed anyway, must both drop out, and the order of the list must not matter.
  const Case cases[] = {
      {"H2", 1702784856, "token", {}, oss_v4::kH2Authorization},
      {"H3", 1702747512, "", {"ZAbc", "abc"}, h3},
      {"H3, absent and always-signed names listed",
       1702747512,
       "",
       {"x-oss-no-exist", "ZAbc", "x-oss-head1", "abc"},
       h3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    V4Request request = vendor_request("text/plain");
    request.headers.emplace_back("x-oss-content-sha256", "UNSIGNED-PAYLOAD");
    // Derived from the case's time, so header and signature agree; 1702784856 becomes
    // 20231217T034736Z.
    request.headers.emplace_back("x-oss-date", v4_request_time(at(c.time)));
    // Headers starting with x-oss- are signed even if not listed, so an empty token header would
    // alter the signature of the cases without a token.
    if (!c.token.empty()) request.headers.emplace_back("x-oss-security-token", c.token);
    request.additional_headers = c.additional;
    EXPECT_EQ(v4_authorization(kVendorKey, sign_v4(request, kVendorKey, at(c.time))),
              c.authorization);
  }
}

TEST(Sign, VendorQueryVectors) {
  struct Case {
    std::string name;
    std::int64_t time;
    std::string token;
    std::vector<std::string> additional;
    std::string signature;
  };
  const Case cases[] = {
      {"Q1", 1702781677, "", {}, oss_v4::kQ1Signature},
      {"Q2", 1702785388, "token", {}, oss_v4::kQ2Signature},
      {"Q3", 1702783809, "", {"ZAbc", "abc"}, oss_v4::kQ3Signature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case because presign_v4 adds its own parameters to the request it is
    // given, and leftovers would be signed the next time.
    V4Request request = vendor_request("application/octet-stream");
    request.additional_headers = c.additional;
    const V4Signature signature =
        presign_v4(request, kVendorKey, at(c.time), std::chrono::seconds(599), c.token);
    EXPECT_EQ(signature.signature, c.signature);
  }

  // The signature is ignored here; what matters is the query that presign_v4 leaves in the
  // request.
  V4Request request = vendor_request("application/octet-stream");
  (void)presign_v4(request, kVendorKey, at(1702781677), std::chrono::seconds(599), "");
  // Pairs are sorted by encoded name: %7Cparam1 comes before param1, although a raw "|" sorts
  // after "p". Empty values lose their equals sign. The signature itself is not among the
  // parameters.
  EXPECT_EQ(v4_canonical_query(request.query),
            "%2Bparam1=value3&%2Bparam2&%7Cparam1=value4&%7Cparam2&param1=value1&param2&"
            "x-oss-credential=ak%2F20231217%2Fcn-hangzhou%2Foss%2Faliyun_v4_request&"
            "x-oss-date=20231217T025437Z&x-oss-expires=599&"
            "x-oss-signature-version=OSS4-HMAC-SHA256");
}

TEST(Sign, UriEncodeKeepsOnlyUnreservedBytes) {
  // Encoding works byte by byte: é is two bytes in UTF-8 and gives two escapes, and a byte that is
  // not valid UTF-8 is still encoded. A blank becomes %20, never a plus. The last input needs its
  // explicit length because a zero byte would end a C string.
  const std::pair<std::string, std::string> cases[] = {
      {"AZaz09-._~", "AZaz09-._~"}, {"a b", "a%20b"}, {"a/b", "a%2Fb"},
      {"+*=&%", "%2B%2A%3D%26%25"}, {"é", "%C3%A9"},  {std::string("\x00\xff", 2), "%00%FF"},
  };
  for (const auto& [raw, encoded] : cases)
    EXPECT_EQ(uri_encode(raw), encoded) << raw;
}

TEST(Sign, EncodeObjectKeyKeepsEverySlash) {
  // Leading, doubled and trailing slashes are part of the object's name; merging them would
  // address a different object.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a b/c+d", "a%20b/c%2Bd"},
      {"/lead//double/trail/", "/lead//double/trail/"},
      {"dir/文件.txt", "dir/%E6%96%87%E4%BB%B6.txt"},
  };
  for (const auto& [raw, encoded] : cases)
    EXPECT_EQ(encode_object_key(raw), encoded) << raw;
}

TEST(Sign, CanonicalQueryEncodesWholeValuesAndOrdersPairs) {
  // Unlike in an object key, a slash in a value is encoded. Equal names are sorted by value, with
  // the empty value first, so b, a and empty give k&k=a&k=b. The last case needs the third letter:
  // "marker" precedes "max-keys".
  const std::pair<QueryParams, std::string> cases[] = {
      {{}, ""},
      {{{"prefix", "a/b"}, {"max-keys", "1000"}}, "max-keys=1000&prefix=a%2Fb"},
      {{{"v", "w&x=y%"}}, "v=w%26x%3Dy%25"},
      {{{"uploads", ""}, {"a", "1"}}, "a=1&uploads"},
      {{{"k", "b"}, {"k", "a"}, {"k", ""}}, "k&k=a&k=b"},
      {{{"marker", "m"}, {"prefix", "p"}, {"max-keys", "1000"}}, "marker=m&max-keys=1000&prefix=p"},
  };
  for (const auto& [query, expected] : cases)
    EXPECT_EQ(v4_canonical_query(query), expected) << expected;
}

// Only the token varies between tests; the bucket and region reappear in the expected host name.
OssCredentials credentials(std::string token) {
  OssCredentials c;
  c.access_key_id = "ak";
  c.access_key_secret = "sk";
  c.security_token = std::move(token);
  c.region = "cn-hangzhou";
  c.bucket = "bkt";
  return c;
}

// Expected values from an independent implementation of the same scheme.
TEST(Sign, SignRequestV4KnownAnswers) {
  struct Case {
    std::string name;
    std::string token;
    std::string method;
    std::string key;
    QueryParams query;
    std::int64_t time;
    std::string url;
    std::string signature;
  };
  const Case cases[] = {
      {"listing with token",
       "tok",
       "GET",
       "",
       {{"prefix", "a/b"}, {"max-keys", "1000"}},
       1702743657,
       "https://bkt.oss-cn-hangzhou.example.test/?max-keys=1000&prefix=a%2Fb",
       "3eb4d8cbd5929861316b72b898180d5a07d6af4e66385ed3a602afbbacca18ff"},
      {"key with blank and non-ASCII",
       "",
       "HEAD",
       "users/42/my file é.txt",
       {},
       1702743657,
       "https://bkt.oss-cn-hangzhou.example.test/users/42/my%20file%20%C3%A9.txt",
       "cc9c6837ecb1537ea9bc9d1e301287f0c3e10ed745ccb4f0a68730747196eac9"},
      {"last second of a UTC day",
       "",
       "GET",
       "x",
       {},
       1702771199,
       "https://bkt.oss-cn-hangzhou.example.test/x",
       "6e39cb60b8f109e377f0b267dc691222eb21e3c3cce98b538b72da5e4621d096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SignedRequest signed_request =
        sign_request_v4(credentials(c.token), c.method, c.key, c.query, "example.test", at(c.time));
    EXPECT_EQ(signed_request.url, c.url);
    ASSERT_FALSE(signed_request.headers.empty());
    // The credential scope holds the UTC day, the first eight characters of the request time. For
    // 1702771199 that is 20231216; one second later it would be 20231217.
    const std::string date = v4_request_time(at(c.time)).substr(0, 8);
    EXPECT_EQ(
        signed_request.headers[0].second,
        "OSS4-HMAC-SHA256 Credential=ak/" + date +
            "/cn-hangzhou/oss/aliyun_v4_request,AdditionalHeaders=host,Signature=" + c.signature);
  }
}

TEST(Sign, SignRequestV4HeadersAndTheirOrder) {
  const SigningTime time = at(1702771199);
  const HeaderList base = {{"x-oss-date", "20231216T235959Z"},
                           {"x-oss-content-sha256", "UNSIGNED-PAYLOAD"},
                           {"Host", "bkt.oss-cn-hangzhou.example.test"}};

  // Without a token there are four headers: Authorization, then the three of base in that order.
  const auto without = sign_request_v4(credentials(""), "GET", "k", {}, "example.test", time);
  ASSERT_EQ(without.headers.size(), 4u);
  EXPECT_EQ(without.headers[0].first, "Authorization");
  EXPECT_EQ(HeaderList(without.headers.begin() + 1, without.headers.end()), base);

  const auto with = sign_request_v4(credentials("tok"), "GET", "k", {}, "example.test", time);
  ASSERT_EQ(with.headers.size(), 5u);
  // The token header comes last, so the three before it keep their positions.
  EXPECT_EQ(HeaderList(with.headers.begin() + 1, with.headers.begin() + 4), base);
  EXPECT_EQ(with.headers[4], (std::pair<std::string, std::string>("x-oss-security-token", "tok")));
  // The token is signed, so it changes the signature.
  EXPECT_NE(with.headers[0].second, without.headers[0].second);
}

TEST(Sign, SameSecondSameSignatureNextSecondAnother) {
  // Picks the value of the first header, Authorization, which carries the signature.
  const auto sign_at = [](std::int64_t t) {
    return sign_request_v4(credentials("tok"), "GET", "k", {{"prefix", "p"}}, "example.test", at(t))
        .headers[0]
        .second;
  };
  // Equal input gives an equal signature, so nothing random goes into it. The next check shows
  // that the time counts to the second.
  EXPECT_EQ(sign_at(1702743657), sign_at(1702743657));
  EXPECT_NE(sign_at(1702743657), sign_at(1702743658));
}

}  // namespace
}  // namespace veltrin
