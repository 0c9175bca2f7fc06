/*
 * Checks the two ways credentials are taken out of text before it is shown or logged, and the
 * helper that applies them to an OssError. redact_credential_fields goes by the name in front of a
 * value and needs no knowledge of the secret; redact_secret_values looks for known values anywhere
 * in the text. without_credentials takes the values from an OssClient.
 */
#include "oss/credential_redaction.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrin {
namespace {

TEST(CredentialRedaction, ValuesAfterCredentialNamesAreReplaced) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  // Where a value ends depends on its surroundings: at & in an address, at the line break in a
  // header, at the comma after a bearer token, at < in an element, at the closing quote in JSON.
  // The access key id stays readable in addresses. The last rows guard against replacing too much:
  // a credential word inside an error code or in prose has no value after it.
  const Case cases[] = {
      {"pre-signed V4 address",
       "PUT https://b.oss-cn-hangzhou.aliyuncs.com/k?uploadId=1&x-oss-credential=AK%2F20260105"
       "&x-oss-signature=0a1b2c&x-oss-security-token=CAIS%2Bsecret%3D&partNumber=2",
       "PUT https://b.oss-cn-hangzhou.aliyuncs.com/k?uploadId=1&x-oss-credential=AK%2F20260105"
       "&x-oss-signature=***&x-oss-security-token=***&partNumber=2"},
      {"pre-signed V1 address", "/k?OSSAccessKeyId=AK&Expires=9&Signature=abc%2Bdef%3D",
       "/k?OSSAccessKeyId=AK&Expires=9&Signature=***"},
      {"authorization header",
       "Authorization: OSS4-HMAC-SHA256 Credential=AK/20260105/cn-hangzhou/oss/aliyun_v4_request,"
       "Signature=0a1b2c\nHost: b",
       "Authorization: ***\nHost: b"},
      {"bearer token", "sent Bearer eyJhbGciOi.eyJzdWIi.c2ln, refused", "sent Bearer ***, refused"},
      {"error document elements",
       "<Error><Code>InvalidSecurityToken</Code><SecurityToken>CAIStoken</SecurityToken>"
       "<SignatureProvided>0a1b2c</SignatureProvided></Error>",
       "<Error><Code>InvalidSecurityToken</Code><SecurityToken>***</SecurityToken>"
       "<SignatureProvided>***</SignatureProvided></Error>"},
      {"canonical request header line",
       "<CanonicalRequest>PUT\n/b/k\n\nx-oss-security-token:CAIStoken\nhost:b\n</CanonicalRequest>",
       "<CanonicalRequest>PUT\n/b/k\n\nx-oss-security-token:***\nhost:b\n</CanonicalRequest>"},
      {"JSON members", R"({"securityToken": "CAIS", "access_key_secret":"s3cr3t", "bucket":"b"})",
       R"({"securityToken": "***", "access_key_secret":"***", "bucket":"b"})"},
      {"codes and messages stay",
       R"({"code":"InvalidSecurityToken","error":"SignatureDoesNotMatch"})",
       R"({"code":"InvalidSecurityToken","error":"SignatureDoesNotMatch"})"},
      {"prose stays", "The security token you provided has expired.",
       "The security token you provided has expired."},
      {"a name with nothing after it", "Signature=", "Signature="},
  };
  for (const Case& c : cases)
    EXPECT_EQ(redact_credential_fields(c.text), c.expected) << c.name;
}

TEST(CredentialRedaction, KnownSecretsAreReplacedWhereverTheyStand) {
  // "short" is listed as a secret and still stays in the text below, while the longer two are
  // replaced. The token is also found in its percent-encoded form, CAIS%2Btok%2Fen%3D.
  const std::string_view secrets[] = {"sk-0123456789", "CAIS+tok/en=", "short"};
  EXPECT_EQ(
      redact_secret_values("a sk-0123456789 b CAIS+tok/en= c CAIS%2Btok%2Fen%3D d short", secrets),
      "a *** b *** c *** d short");
  // Two secrets side by side are replaced one by one, hence six asterisks and not three.
  EXPECT_EQ(redact_secret_values("sk-0123456789sk-0123456789", secrets), "******");
}

TEST(CredentialRedaction, ClientCredentialsLeaveTheErrorAndItsKindStays) {
  StsInput sts;
  sts.access_key_secret = "secret-of-the-client";
  sts.security_token = "token-of-the-client";
  sts.auth_token = "login.token.value";
  const OssClient client = OssClient::create(sts);
  // The text names no field, so the three values can only be recognised because the client holds
  // them. Status 403 has to survive, or callers could no longer tell errors apart.
  const OssError error = without_credentials(
      client, OssError::status(403, "secret-of-the-client token-of-the-client login.token.value"));
  EXPECT_EQ(error, OssError::status(403, "*** *** ***"));
  // The overload for std::expected has to hand a success through unchanged.
  const std::expected<int, OssError> passed =
      without_credentials(client, std::expected<int, OssError>(3));
  EXPECT_EQ(passed, 3);
}

}  // namespace
}  // namespace veltrin
