/*
 * Checks the base64 and hex conversions in both directions. Base64 has two decoders, one returning
 * plain bytes and one returning a secret buffer, and both are held to the same vectors and the
 * same refusals. Decoding is strict, so a byte sequence has just one accepted base64 spelling,
 * whereas hex accepts either letter case.
 */
#include "util/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrin {
namespace {

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// RFC 4648, section 10.
TEST(EncodingBase64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(as_bytes(plain)), encoded);
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(text_of(*decoded), plain);
    auto secret = base64_decode_secret(encoded);
    ASSERT_TRUE(secret) << encoded;
    EXPECT_EQ(std::string(secret->span().begin(), secret->span().end()), plain);
  }
}

TEST(EncodingBase64, RefusesEverythingButCanonicalStandardText) {
  // In "Zg==" the letter g is 100000: two bits of "f" and four unused zeros. The h of "Zh==" is
  // 100001, which would decode to the same byte if the unused bits were not checked.
  const char* refused[] = {
      "Zg",         // padding missing
      "Zg=",        // length not a multiple of four
      "Zh==",       // unused bits set: a second spelling of "f"
      "Zm9=",       // the same with one pad
      "Zm9v\n",     // white space
      " Zm9v",      //
      "Zm9v YmFy",  //
      "-_8=",       // URL-safe alphabet
      "Zg==Zg==",   // padding in the middle
      "Z===",       // too much padding
      "====",       //
  };
  for (const char* text : refused) {
    EXPECT_FALSE(base64_decode(text)) << text;
    EXPECT_FALSE(base64_decode_secret(text)) << text;
  }
}

TEST(EncodingBase64, RoundTripsEveryByteValue) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i)
    all[i] = static_cast<std::uint8_t>(i);
  // 37 leaves a remainder of 1 when divided by 3, so successive lengths go through no padding, two
  // pads and one pad in turn.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    const std::span<const std::uint8_t> part(all.data(), n);
    auto back = base64_decode(base64_encode(part));
    ASSERT_TRUE(back);
    EXPECT_TRUE(std::equal(back->begin(), back->end(), part.begin(), part.end()));
  }
}

TEST(EncodingHex, EncodesLowerCaseAndDecodesEitherCase) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_encode(bytes), "000fa5ff");
  EXPECT_EQ(*hex_decode("000FA5ff"), bytes);
  // Empty text is valid and gives no bytes. An odd length, a letter outside the hex digits and a
  // "0x" prefix are refused.
  EXPECT_TRUE(hex_decode("")->empty());
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
  EXPECT_FALSE(hex_decode("0x00"));
}

}  // namespace
}  // namespace veltrin
