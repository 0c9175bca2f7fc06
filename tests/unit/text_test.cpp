#include "util/text.h"

#include <gtest/gtest.h>

namespace veltrin {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "abc"},
      {"  abc\t\r\n", "abc"},
      {"\u3000abc\u00a0", "abc"},        // ideographic and no-break space
      {"\u2028\u200aabc\u0085", "abc"},  // line separator, hair space, next line
      {"a b\u3000c", "a b\u3000c"},      // nothing inside is removed
      {" \u3000 ", ""},
      {"", ""},
      {"\u200babc", "\u200babc"},      // zero-width space is not White_Space
      {"abc\xe3\x80", "abc\xe3\x80"},  // a cut sequence stays
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(trim_unicode_whitespace(in), out) << in;
}

}  // namespace
}  // namespace veltrin
