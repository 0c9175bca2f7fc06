#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace veltrin {

struct HttpFailure;

// The failure of every storage-client operation. Callers only show its text.
class OssError {
 public:
  enum class Kind {
    http,     // the request could not be sent or its answer not read
    status,   // an answer that was read but is not a success
    message,  // every other failure, including the client's own refusals
  };

  static OssError http(std::string library_text) {
    return {Kind::http, 0, std::move(library_text), false};
  }
  // Kind::http, unanswered when the transfer got no answer at all.
  static OssError transport(const HttpFailure& failure);
  static OssError status(std::uint16_t status, std::string message) {
    return {Kind::status, status, std::move(message), false};
  }
  static OssError message(std::string text) { return {Kind::message, 0, std::move(text), false}; }

  Kind kind() const { return kind_; }
  // The service could not be reached or sent no answer (see HttpFailure::unanswered): the network
  // or the service is down, which no request of its own can mend.
  bool unanswered() const { return unanswered_; }
  // Only for Kind::status; 0 also stands for a local file failure of a download.
  std::uint16_t status_code() const { return status_; }
  // The library text, the answer's message or the failure text, without the kind's prefix.
  // Every value that follows a credential's name (see redact_credential_fields) is already
  // replaced here; the storage operations also replace the credentials their client holds.
  const std::string& detail() const { return detail_; }
  // The same failure with another detail, cleaned the same way.
  OssError with_detail(std::string detail) const {
    return {kind_, status_, std::move(detail), unanswered_};
  }

  // "HTTP request failed: …", "OSS returned status <n>: …" or "failed to parse OSS response: …",
  // the detail cut to kDetailChars characters: answers of the services can be large and would
  // be repeated into every state file, event and log line that carries the failure.
  static constexpr std::size_t kDetailChars = 1024;
  std::string text() const;

  friend bool operator==(const OssError&, const OssError&) = default;

 private:
  OssError(Kind kind, std::uint16_t status, std::string detail, bool unanswered);

  Kind kind_;
  std::uint16_t status_;
  std::string detail_;
  bool unanswered_;
};

// Whether a failure text reports expired or invalid temporary credentials; see the rule at the
// definition.
bool is_sts_token_expired(std::string_view failure_text);

}  // namespace veltrin
