/*
 * Checks how long text and paths are shortened before being repeated in a message: up to 256
 * characters stay by default, followed by an ellipsis and the full size in bytes.
 */
#include "util/echo.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrin {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i)
    text += piece;
  return text;
}

TEST(EchoText, LongValuesAreCutBetweenCharactersWithTheirSize) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  // The limit counts characters, the size counts bytes: 300 three-byte characters keep 256 and
  // report 900. Invalid bytes count singly, so 128 broken two-byte pieces use up the limit of 256.
  const Case cases[] = {
      {"short", "/home/a/b.txt", "/home/a/b.txt"},
      {"empty", "", ""},
      {"exactly at the limit", std::string(256, 'x'), std::string(256, 'x')},
      {"one past the limit", std::string(257, 'x'), std::string(256, 'x') + "…(257 bytes)"},
      {"10 MB", std::string(10 * 1024 * 1024, 'x'), std::string(256, 'x') + "…(10485760 bytes)"},
      {"Chinese counts characters, not bytes", repeat("备", 300),
       repeat("备", 256) + "…(900 bytes)"},
      {"a cut never splits a character", "x" + repeat("份", 300),
       "x" + repeat("份", 255) + "…(901 bytes)"},
      {"a byte that is not UTF-8 counts as one", repeat("\xff", 300),
       repeat("\xff", 256) + "…(300 bytes)"},
      {"a broken sequence counts byte by byte", repeat("\xe5\xa4", 200),
       repeat("\xe5\xa4", 128) + "…(400 bytes)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(echo_text(c.text), c.expected) << c.name;
}

TEST(EchoText, PathsAndOtherLimits) {
  EXPECT_EQ(echo_path("/" + std::string(300, 'p')), "/" + std::string(255, 'p') + "…(301 bytes)");
  EXPECT_EQ(echo_text("abcdef", 3), "abc…(6 bytes)");
  // A limit of 0 keeps no text, but the size is still reported.
  EXPECT_EQ(echo_text("abc", 0), "…(3 bytes)");
}

}  // namespace
}  // namespace veltrin
