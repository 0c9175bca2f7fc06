#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace veltrin {

// The failure of the key, download-key, device-identity and file-encryption commands: a code the
// page branches on, a message for the user and, for a failed folder encryption, the per-file
// failures.
class CommandError {
 public:
  enum class Kind {
    not_logged_in,
    invalid_path,
    file_too_large,
    io_error,
    store_error,
    crypto_error,
    internal_error,
    folder_encrypt_failed,
  };

  static CommandError not_logged_in();
  static CommandError invalid_path(std::string message);
  static CommandError file_too_large(std::string message);
  static CommandError io_error(std::string message);
  static CommandError store_error(std::string message);
  static CommandError crypto_error(std::string message);
  static CommandError internal_error(std::string message);
  static CommandError folder_encrypt_failed(std::string message, std::vector<std::string> errors);

  Kind kind() const { return kind_; }
  std::string_view code() const;
  // Also the display text wherever the error is logged or shown.
  const std::string& message() const { return message_; }
  const std::vector<std::string>& errors() const { return errors_; }

  // {"code", "message"} and, for folder_encrypt_failed only, "errors".
  Json to_json() const;

  friend bool operator==(const CommandError&, const CommandError&) = default;

 private:
  CommandError(Kind kind, std::string message, std::vector<std::string> errors = {})
      : kind_(kind), message_(std::move(message)), errors_(std::move(errors)) {}

  Kind kind_;
  std::string message_;
  std::vector<std::string> errors_;
};

}  // namespace veltrin
