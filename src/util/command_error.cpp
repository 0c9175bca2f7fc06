/*
 * Builds command failures and maps each kind to the fixed code sent out in its JSON. The
 * constructor is private, so outside code makes new errors through the factories, and
 * folder_encrypt_failed is the one that fills errors_.
 */
#include "util/command_error.h"

namespace veltrin {

CommandError CommandError::not_logged_in() {
  return {Kind::not_logged_in, "请先登录"};
}
CommandError CommandError::invalid_path(std::string message) {
  return {Kind::invalid_path, std::move(message)};
}
CommandError CommandError::file_too_large(std::string message) {
  return {Kind::file_too_large, std::move(message)};
}
CommandError CommandError::io_error(std::string message) {
  return {Kind::io_error, std::move(message)};
}
CommandError CommandError::store_error(std::string message) {
  return {Kind::store_error, std::move(message)};
}
CommandError CommandError::crypto_error(std::string message) {
  return {Kind::crypto_error, std::move(message)};
}
CommandError CommandError::internal_error(std::string message) {
  return {Kind::internal_error, std::move(message)};
}
CommandError CommandError::folder_encrypt_failed(std::string message,
                                                 std::vector<std::string> errors) {
  return {Kind::folder_encrypt_failed, std::move(message), std::move(errors)};
}

// The view points at a string literal, so it stays valid after the error object is gone.
std::string_view CommandError::code() const {
  // Without a default label, compilers can warn when a new Kind has no case here; the return below
  // the switch covers values outside the enum.
  switch (kind_) {
    case Kind::not_logged_in:
      return "NOT_LOGGED_IN";
    case Kind::invalid_path:
      return "INVALID_PATH";
    case Kind::file_too_large:
      return "FILE_TOO_LARGE";
    case Kind::io_error:
      return "IO_ERROR";
    case Kind::store_error:
      return "STORE_ERROR";
    case Kind::crypto_error:
      return "CRYPTO_ERROR";
    case Kind::internal_error:
      return "INTERNAL_ERROR";
    case Kind::folder_encrypt_failed:
      return "FOLDER_ENCRYPT_FAILED";
  }
  return "INTERNAL_ERROR";
}

Json CommandError::to_json() const {
  Json out = {{"code", code()}, {"message", message_}};
  // Written even when the list is empty, so readers of this kind can count on the key.
  if (kind_ == Kind::folder_encrypt_failed) out["errors"] = errors_;
  return out;
}

}  // namespace veltrin
