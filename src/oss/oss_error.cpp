#include "oss/oss_error.h"

#include <array>
#include <optional>

#include "oss/credential_redaction.h"
#include "oss/http.h"
#include "util/echo.h"
#include "util/json.h"
#include "util/text.h"

namespace veltrin {
namespace {

constexpr std::string_view kStatusPrefix = "OSS returned status ";

constexpr std::array<std::string_view, 3> kExpiryCodes = {"SecurityTokenExpired", "ExpiredToken",
                                                          "InvalidSecurityToken"};
constexpr std::array<std::string_view, 2> kExpiryMessages = {
    "The security token you provided has expired", "The security token is invalid"};

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view text) {
  return trim_chars(text, " \t\r\n");
}

bool is_expiry_code(std::string_view code) {
  code = trim_blanks(code);
  for (auto known : kExpiryCodes) {
    if (equals_ignoring_case(code, known)) return true;
  }
  return false;
}

bool is_expiry_message(std::string_view message) {
  message = trim_blanks(message);
  for (auto known : kExpiryMessages) {
    if (message.size() >= known.size() &&
        equals_ignoring_case(message.substr(0, known.size()), known)) {
      return true;
    }
  }
  return false;
}

// The answer after the last "OSS returned status <digits>: ".
std::optional<std::string_view> refused_answer(std::string_view text) {
  for (auto at = text.rfind(kStatusPrefix); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : text.rfind(kStatusPrefix, at - 1)) {
    std::size_t i = at + kStatusPrefix.size();
    const std::size_t digits = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
      ++i;
    if (i > digits && text.substr(i, 2) == ": ") return text.substr(i + 2);
  }
  return std::nullopt;
}

// The text of the first <name> element, entities left as they are (the codes and messages looked
// for hold none).
std::optional<std::string_view> element_text(std::string_view xml, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  const auto start = xml.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const auto body = start + open.size();
  const auto end = xml.find(close, body);
  if (end == std::string_view::npos) return std::nullopt;
  return xml.substr(body, end - body);
}

bool error_document_reports_expiry(std::string_view xml) {
  const auto code = element_text(xml, "Code");
  const auto message = element_text(xml, "Message");
  return (code && is_expiry_code(*code)) || (message && is_expiry_message(*message));
}

bool json_answer_reports_expiry(const Json& answer) {
  auto text_member = [&](const char* name) -> std::optional<std::string> {
    const auto it = answer.find(name);
    if (it == answer.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  for (const char* name : {"code", "error"}) {
    if (auto value = text_member(name); value && is_expiry_code(*value)) return true;
  }
  for (const char* name : {"error", "message"}) {
    if (auto value = text_member(name); value && is_expiry_message(*value)) return true;
  }
  return false;
}

}  // namespace

OssError::OssError(Kind kind, std::uint16_t status, std::string detail, bool unanswered)
    : kind_(kind),
      status_(status),
      detail_(redact_credential_fields(detail)),
      unanswered_(unanswered) {}

OssError OssError::transport(const HttpFailure& failure) {
  return {Kind::http, 0, failure.text, failure.unanswered};
}

std::string OssError::text() const {
  const std::string shown = echo_text(detail_, kDetailChars);
  switch (kind_) {
    case Kind::http:
      return "HTTP request failed: " + shown;
    case Kind::status:
      return std::string(kStatusPrefix) + std::to_string(status_) + ": " + shown;
    case Kind::message:
      break;
  }
  return "failed to parse OSS response: " + shown;
}

// The verdict comes only from a refused answer, so the test reads nothing but the answer after
// the last "OSS returned status <digits>: " in the text; what a caller writes around an error
// (a file name, a step) comes before it. In that answer:
//  - a storage error document (from "<Error"): its <Code> is SecurityTokenExpired, ExpiredToken
//    or InvalidSecurityToken, or its <Message> begins with "The security token you provided has
//    expired" or "The security token is invalid";
//  - a JSON object (a backup-service answer): its "code" or "error" text is one of those codes,
//    or its "error" or "message" text begins with one of those messages;
//  - any other answer is the backup service's error text itself: it is one of the codes or begins
//    with one of the messages.
// Codes and messages are compared ignoring ASCII case and surrounding blanks. A text without a
// refused answer (a transport failure, a client refusal) never counts.
bool is_sts_token_expired(std::string_view failure_text) {
  const auto answer = refused_answer(failure_text);
  if (!answer) return false;
  if (const auto xml = answer->find("<Error"); xml != std::string_view::npos) {
    return error_document_reports_expiry(answer->substr(xml));
  }
  const std::string_view trimmed = trim_blanks(*answer);
  if (trimmed.starts_with('{')) {
    if (auto json = parse_json(trimmed); json && json->is_object()) {
      return json_answer_reports_expiry(*json);
    }
  }
  return is_expiry_code(trimmed) || is_expiry_message(trimmed);
}

}  // namespace veltrin
