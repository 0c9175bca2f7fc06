/*
 * Describes a failed storage operation as a plain value, with helper functions that build the
 * recurring failures; each fills status, code and message in that order.
 */
#pragma once

#include <string>
#include <utility>

namespace veltrin::dev {

// An error answer of the storage service: HTTP status, error code and message of its error XML.
struct ServiceError {
  int status;
  std::string code;
  std::string message;

  // Leaves the HTTP status out, so a caller that reports plain text gets only code and message.
  std::string text() const { return code + ": " + message; }
};

inline ServiceError invalid_argument(std::string message) {
  return {400, "InvalidArgument", std::move(message)};
}

inline ServiceError no_such_upload() {
  return {404, "NoSuchUpload",
          "The specified upload does not exist. The upload ID may be invalid, or the upload may "
          "have been aborted or completed."};
}

inline ServiceError invalid_part() {
  return {400, "InvalidPart",
          "One or more of the specified parts could not be found or the specified entity tag "
          "might not have matched the part's entity tag."};
}

inline ServiceError security_token_expired() {
  return {403, "SecurityTokenExpired", "The security token you provided has expired."};
}

// The detail becomes part of the message: "disk full" ends the text with "Please try again. (disk
// full)".
inline ServiceError internal_error(std::string detail) {
  return {500, "InternalError",
          "We encountered an internal error. Please try again. (" + std::move(detail) + ")"};
}

}  // namespace veltrin::dev
