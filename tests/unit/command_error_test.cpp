/*
 * Pins the compact JSON of the command errors as exact text, so that a changed code, another key
 * order or an added key fails a test.
 */
#include "util/command_error.h"

#include <gtest/gtest.h>

namespace veltrin {
namespace {

TEST(CommandError, SerialisesCodeAndMessage) {
  // not_logged_in takes no argument and brings its own message; the others pass the given text
  // through unchanged.
  const std::pair<CommandError, std::string> cases[] = {
      {CommandError::not_logged_in(), R"({"code":"NOT_LOGGED_IN","message":"请先登录"})"},
      {CommandError::invalid_path("p"), R"({"code":"INVALID_PATH","message":"p"})"},
      {CommandError::file_too_large("f"), R"({"code":"FILE_TOO_LARGE","message":"f"})"},
      {CommandError::io_error("i"), R"({"code":"IO_ERROR","message":"i"})"},
      {CommandError::store_error("s"), R"({"code":"STORE_ERROR","message":"s"})"},
      {CommandError::crypto_error("c"), R"({"code":"CRYPTO_ERROR","message":"c"})"},
      {CommandError::internal_error("x"), R"({"code":"INTERNAL_ERROR","message":"x"})"},
  };
  for (const auto& [error, expected] : cases)
    EXPECT_EQ(dump_json(error.to_json()), expected);
}

TEST(CommandError, OnlyFolderFailureCarriesErrorsEvenWhenEmpty) {
  // An empty list still gives "errors":[], so a reader of this code can rely on the key being
  // there. The exact texts in the test above show that the other kinds do not have it.
  EXPECT_EQ(dump_json(CommandError::folder_encrypt_failed("m", {}).to_json()),
            R"({"code":"FOLDER_ENCRYPT_FAILED","message":"m","errors":[]})");
  EXPECT_EQ(dump_json(CommandError::folder_encrypt_failed("m", {"a: x", "b: y"}).to_json()),
            R"({"code":"FOLDER_ENCRYPT_FAILED","message":"m","errors":["a: x","b: y"]})");
}

}  // namespace
}  // namespace veltrin
