/*
 * Converts UTF-8 to UTF-16 and back, expecting U+FFFD for an invalid byte or lone surrogate.
 */
#include "util/utf16.h"

#include <gtest/gtest.h>

namespace veltrin {
namespace {

TEST(Utf16, RoundTripsEveryPlaneAndReplacesWhatIsNotText) {
  const std::string text = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";  // a é 中 😀
  const std::u16string wide = utf8_to_utf16(text);
  // U+1F600 lies above U+FFFF, so it takes the pair D83D DE00.
  EXPECT_EQ(wide, (std::u16string{u'a', 0x00E9, 0x4E2D, 0xD83D, 0xDE00}));
  EXPECT_EQ(utf16_to_utf8(wide), text);
  EXPECT_EQ(utf8_to_utf16("a\xFF"), (std::u16string{u'a', 0xFFFD}));
  EXPECT_EQ(utf16_to_utf8(std::u16string{0xD83D, u'a', 0xDE00}),
            "\xEF\xBF\xBD"
            "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace veltrin
