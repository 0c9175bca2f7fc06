/*
 * Checks the limits parse_json keeps: nesting beyond kMaxJsonDepth is refused with a message that
 * names the limit, and a syntax error stays short however long the text is. check_json_depth is
 * also called directly with a limit of 2, so that depths and byte positions can be counted by
 * hand.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrin {
namespace {

// A unit may open more than one bracket: with {"a":[ each repeat adds two levels, so 50000 repeats
// nest 100000 deep.
std::string nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]",
                   std::string_view inner = "0") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i)
    text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i)
    text += close;
  return text;
}

TEST(ParseJson, TextsNestedTooDeepAreRefusedBeforeAnythingIsBuilt) {
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  // The string case also holds an escaped quote: a check that took it for the end of the string
  // would count the 1000 braces after it and refuse the text.
  const Case cases[] = {
      {"arrays at the limit", nested(kMaxJsonDepth), true},
      {"arrays one past the limit", nested(kMaxJsonDepth + 1), false},
      {"arrays 100000 deep", nested(100000), false},
      {"objects 100000 deep", nested(100000, "{\"a\":", "}"), false},
      {"objects and arrays mixed", nested(50000, "{\"a\":[", "]}"), false},
      {"unclosed brackets only", std::string(100000, '['), false},
      {"brackets inside a string do not count",
       "[\"" + std::string(100000, '[') + "\\\"" + std::string(1000, '{') + "\"]", true},
      {"a request with deep arguments",
       "{\"id\":1,\"cmd\":\"x\",\"args\":" + nested(100000, "{\"a\":", "}") + "}", false},
  };
  for (const Case& c : cases) {
    auto parsed = parse_json(c.text);
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.name;
    // Both conditions are needed, since error() may not be called on a result that holds a value.
    if (!c.accepted && !parsed) {
      EXPECT_NE(parsed.error().find("JSON nested deeper than 256 levels"), std::string::npos)
          << c.name << ": " << parsed.error();
    }
  }
}

TEST(ParseJson, DepthCheckNamesWhereTheTextGoesTooDeep) {
  EXPECT_TRUE(check_json_depth("[[]]", 2));
  // Bytes count from 0, and the one named is the bracket that goes too deep: the third, at byte 2,
  // takes the depth to 3.
  EXPECT_EQ(check_json_depth("[[[]]]", 2).error(), "JSON nested deeper than 2 levels at byte 2");
  EXPECT_TRUE(check_json_depth("[[]][[]]", 2)) << "depth goes down again at each closing bracket";
  EXPECT_TRUE(check_json_depth("]]]][[", 2)) << "stray closing brackets never go below zero";
}

TEST(ParseJson, SyntaxErrorsCutTheTokenTheyRepeat) {
  // nlohmann repeats the token it stopped at, and an unclosed string is the whole rest of the
  // text.
  const std::string huge(10 * 1024 * 1024, 'a');
  // The string is left open once as a value and once as a key.
  for (const std::string& text : {"{\"cmd\":\"" + huge, "{\"" + huge}) {
    auto parsed = parse_json(text);
    ASSERT_FALSE(parsed);
    EXPECT_LT(parsed.error().size(), 1024u) << parsed.error().substr(0, 200);
    EXPECT_NE(parsed.error().find("bytes)"), std::string::npos) << parsed.error();
  }
  // A short token is repeated whole, with nothing cut.
  auto small = parse_json("{not json");
  ASSERT_FALSE(small);
  EXPECT_NE(small.error().find("last read: '{no'; expected string literal"), std::string::npos)
      << small.error();
}

}  // namespace
}  // namespace veltrin
