/*
 * Checks the recovery key in its text form and as the key that wraps the master key. The text is
 * parsed back to bytes, those bytes seal the master key, and unwrapping has to return it or name
 * the reason it cannot. Keys are generated anew in each run, so the tests rest on lengths and
 * round trips; the one fixed text serves the parser's refusals.
 */
#include "crypto/recovery_key.h"

#include <gtest/gtest.h>

#include "crypto/sealed_blob.h"
#include "util/encoding.h"

namespace veltrin {
namespace {

TEST(RecoveryKey, TextFormRoundTripsThroughSurroundingWhiteSpace) {
  const RecoveryKey key = generate_recovery_key();
  // 32 bytes make 44 base64 characters, and as 32 leaves a remainder of 2 when divided by 3,
  // exactly one "=" ends the text.
  ASSERT_EQ(key.text.size(), 44u);
  EXPECT_EQ(key.text.back(), '=');
  // Pasted text may bring more than ASCII blanks, so the ideographic and the no-break space must
  // be trimmed as well.
  for (const std::string& text :
       {key.text, " " + key.text + "\n", "\t\u3000" + key.text + "\r\n\u00a0"}) {
    auto parsed = parse_recovery_key(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, key.bytes);
  }
}

TEST(RecoveryKey, RefusesAnythingButCanonicalBase64OfThirtyTwoBytes) {
  std::string text = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31
  ASSERT_TRUE(parse_recovery_key(text));
  std::string inner_blank = text;
  inner_blank.insert(10, " ");
  std::string no_pad = text.substr(0, 43);
  std::string url_alphabet = "-_" + text.substr(2);
  std::string loose_bits = text;
  loose_bits[42] = 'f';  // "8" carries two zero bits; "f" sets one
  // The first four are refused as text, the last two decode well but to 16 and 48 bytes, so they
  // get the length error. Blanks are forgiven at the ends only, not inside.
  const std::pair<std::string, KeyWrapError> cases[] = {
      {inner_blank, KeyWrapError::invalid_base64},
      {no_pad, KeyWrapError::invalid_base64},
      {url_alphabet, KeyWrapError::invalid_base64},
      {loose_bits, KeyWrapError::invalid_base64},
      {base64_encode(std::vector<std::uint8_t>(16, 1)), KeyWrapError::invalid_recovery_key_length},
      {base64_encode(std::vector<std::uint8_t>(48, 1)), KeyWrapError::invalid_recovery_key_length},
  };
  for (const auto& [input, expected] : cases) {
    auto parsed = parse_recovery_key(input);
    ASSERT_FALSE(parsed) << input;
    EXPECT_EQ(parsed.error(), expected) << input;
  }
}

TEST(RecoveryKey, WrapIsFreshEachTimeAndOnlyTheRightKeyUnwraps) {
  const RecoveryKey recovery = generate_recovery_key();
  const SecretBytes master = generate_master_key();
  auto a = wrap_master_key(recovery.bytes.span(), master.span());
  auto b = wrap_master_key(recovery.bytes.span(), master.span());
  ASSERT_TRUE(a && b);
  // Sealing adds 28 bytes to a 32-byte key. 60 divides by 3, so the base64 form is 80 characters
  // without padding.
  EXPECT_EQ(a->size(), 60u);
  EXPECT_EQ(base64_encode(*a).size(), 80u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*unwrap_master_key(recovery.bytes.span(), *a), master);
  EXPECT_EQ(*unwrap_master_key(recovery.bytes.span(), *b), master);

  // One letter of the text in the other case is another key.
  std::string other_text = recovery.text;
  // Changing the case of a letter gives another valid base64 digit. Staying within the first 40
  // characters avoids the last digit, whose spare bits must be zero, so the text still parses.
  for (std::size_t i = 0; i < 40; ++i) {
    const char c = other_text[i];
    if (std::isalpha(static_cast<unsigned char>(c))) {
      other_text[i] =
          std::islower(static_cast<unsigned char>(c)) ? std::toupper(c) : std::tolower(c);
      break;
    }
  }
  auto other = parse_recovery_key(other_text);
  ASSERT_TRUE(other);
  EXPECT_EQ(unwrap_master_key(other->span(), *a).error(), KeyWrapError::decrypt_failed);

  // 27 bytes is one less than sealing alone adds, so there is nothing to open.
  EXPECT_EQ(unwrap_master_key(recovery.bytes.span(), std::vector<std::uint8_t>(27)).error(),
            KeyWrapError::decrypt_failed);
  // The step of 37 shares no factor with 8, so the 13 flips, from bit 0 to bit 444, hit different
  // positions within their bytes.
  for (std::size_t bit = 0; bit < a->size() * 8; bit += 37) {
    auto flipped = *a;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_EQ(unwrap_master_key(recovery.bytes.span(), flipped).error(),
              KeyWrapError::decrypt_failed);
  }
  // Sealed with the right key, so it opens; only the length of 31 gives it away, hence a different
  // error than for a failed decryption.
  auto short_key = seal_blob(recovery.bytes.span(), std::vector<std::uint8_t>(31, 9));
  EXPECT_EQ(unwrap_master_key(recovery.bytes.span(), *short_key).error(),
            KeyWrapError::invalid_recovery_key_length);
}

}  // namespace
}  // namespace veltrin
