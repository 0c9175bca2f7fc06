/*
 * Checks the text an OssError gives for each kind of failure and what other code reads back out of
 * that text. is_sts_token_expired works on the finished string, often with a caller's words around
 * it, so the form of the text, its cleaning and its shortening all bear on that decision. The
 * tests therefore build errors through the factory functions, take their text and judge the
 * result.
 */
#include "oss/oss_error.h"

#include <gtest/gtest.h>

#include <string>

#include "oss/http.h"

namespace veltrin {
namespace {

TEST(OssError, TextForms) {
  // Status 0 carries local failures such as an output file that can't be opened, and keeps the
  // same form as a real answer. An empty body still leaves the colon and blank at the end.
  const std::pair<OssError, std::string> cases[] = {
      {OssError::http("Couldn't connect to server"),
       "HTTP request failed: Couldn't connect to server"},
      {OssError::status(503, "busy"), "OSS returned status 503: busy"},
      {OssError::status(503, ""), "OSS returned status 503: "},
      {OssError::status(0, "open output failed: Permission denied"),
       "OSS returned status 0: open output failed: Permission denied"},
      {OssError::message("请重新登录后上传"), "failed to parse OSS response: 请重新登录后上传"},
  };
  for (const auto& [error, text] : cases)
    EXPECT_EQ(error.text(), text);
}

TEST(OssError, ATransportFailureWithoutAnswerStaysSoThroughItsCleaning) {
  // with_detail replaces the text but must carry the flag along. A transport failure that doesn't
  // set the flag counts as answered, as do the other kinds.
  const OssError unanswered = OssError::transport({.text = "Couldn't connect", .unanswered = true});
  EXPECT_EQ(unanswered.kind(), OssError::Kind::http);
  EXPECT_TRUE(unanswered.unanswered());
  EXPECT_EQ(unanswered.text(), "HTTP request failed: Couldn't connect");
  EXPECT_TRUE(unanswered.with_detail("cleaned").unanswered());
  EXPECT_FALSE(OssError::transport({.text = "bad header"}).unanswered());
  for (const OssError& answered :
       {OssError::http("x"), OssError::status(503, "busy"), OssError::message("m")}) {
    EXPECT_FALSE(answered.unanswered()) << answered.text();
  }
}

// Code and message go in unescaped, so callers pass plain text without markup.
std::string error_xml(std::string_view code, std::string_view message) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>\n  <Code>" + std::string(code) +
         "</Code>\n  <Message>" + std::string(message) +
         "</Message>\n  <RequestId>5C3D9175B6FC201293AD****</RequestId>\n"
         "  <HostId>bkt.oss-cn-hangzhou.aliyuncs.com</HostId>\n  "
         "<EC>0002-00000203</EC>\n</Error>\n";
}

TEST(OssError, StsTokenExpiryIsDecidedOnTheAnswersCodeAndMessage) {
  const std::string expired =
      OssError::status(
          403, error_xml("SecurityTokenExpired", "The security token you provided has expired."))
          .text();
  const std::string internal =
      OssError::status(500, error_xml("InternalError", "We encountered an internal error.")).text();
  struct Case {
    std::string name;
    std::string text;
    bool expired;
  };
  // An expiry code counts only inside an answer with a status, in any mixture of case, or else a
  // known message does. A file named SecurityTokenExpired.txt before a 500 answer with
  // InternalError stays false: the word stands outside the answer, and the answer's own code is
  // another one. With AccessDenied the message decides: "the security token is invalid" is true,
  // while a mere mention of the token is not.
  const Case cases[] = {
      {"403 with the storage error code", expired, true},
      {"the same inside a caller's message", "上传分片 3 失败: " + expired, true},
      {"code in another case mixture",
       OssError::status(403, "<Error><Code>invalidSECURITYtoken</Code></Error>").text(), true},
      {"ExpiredToken code", OssError::status(400, error_xml("ExpiredToken", "x")).text(), true},
      {"known message under another code",
       OssError::status(403, error_xml("AccessDenied", "the security token is invalid")).text(),
       true},
      {"backup service error text", OssError::status(401, "SecurityTokenExpired").text(), true},
      {"backup service JSON code",
       OssError::status(403, R"({"success":false,"code":"InvalidSecurityToken"})").text(), true},
      {"backup service JSON message",
       OssError::status(403, R"({"error":"The security token you provided has expired"})").text(),
       true},

      {"refused connection",
       OssError::http(
           "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server")
           .text(),
       false},
      {"empty", "", false},
      {"prose only", "the security token expired", false},
      {"prose as an answer", OssError::status(403, "security token expired").text(), false},
      {"file name before another error",
       "upload of /data/SecurityTokenExpired.txt failed: " + internal, false},
      {"file name in a local failure",
       OssError::status(0, "open output failed: /x/InvalidSecurityToken/a: Permission denied")
           .text(),
       false},
      {"file name in a transport failure",
       "C:/ExpiredToken.db: " + OssError::http("Operation timed out").text(), false},
      {"code word in a client refusal", OssError::message("ExpiredToken").text(), false},
      {"message that only mentions the token",
       OssError::status(403, error_xml("AccessDenied", "Check the security token you provided"))
           .text(),
       false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_sts_token_expired(c.text), c.expired) << c.name;
}

TEST(OssError, CredentialsInAnswersNeverReachTheText) {
  // The same token appears as an XML element and as a header line inside the canonical request;
  // the errors below add a URL parameter and a JSON field.
  const std::string document =
      "<Error>\n  <Code>InvalidSecurityToken</Code>\n  <Message>The security token you provided "
      "is invalid.</Message>\n  <SecurityToken>CAIS0123456789token</SecurityToken>\n"
      "  <CanonicalRequest>PUT\n/b/k\nx-oss-security-token:CAIS0123456789token\n"
      "</CanonicalRequest>\n</Error>";
  const OssError errors[] = {
      OssError::status(403, document),
      OssError::http(
          "failed: https://b/k?x-oss-signature=0a1b2c&x-oss-security-token=CAIS0123456789token"),
      OssError::message("answer: {\"securityToken\":\"CAIS0123456789token\"}"),
  };
  for (const OssError& error : errors) {
    // Both accessors are checked, since a caller may log detail() without going through text().
    EXPECT_EQ(error.text().find("CAIS0123456789token"), std::string::npos) << error.text();
    EXPECT_EQ(error.detail().find("CAIS0123456789token"), std::string::npos) << error.detail();
    EXPECT_EQ(error.text().find("0a1b2c"), std::string::npos) << error.text();
  }
  // Cleaning must leave Code and Message in place, because the expiry check has nothing but this
  // text to go by.
  EXPECT_TRUE(is_sts_token_expired(errors[0].text())) << errors[0].text();
}

TEST(OssError, LongAnswersAreCutInTheText) {
  // The message alone is 1 MiB of plain ASCII, so bytes and characters count the same here.
  const std::string body = error_xml("InternalError", std::string(1024 * 1024, 'm'));
  const std::string text = OssError::status(500, body).text();
  // Twice the limit leaves room for the status prefix and the note at the end.
  EXPECT_LT(text.size(), 2 * OssError::kDetailChars) << text.size();
  EXPECT_TRUE(text.starts_with("OSS returned status 500: <?xml")) << text.substr(0, 80);
  // The note gives the size of the whole body, not of the piece that was kept.
  EXPECT_TRUE(text.ends_with("…(" + std::to_string(body.size()) + " bytes)")) << text;
}

}  // namespace
}  // namespace veltrin
