/*
 * Checks AES-256-GCM sealing and opening against published vectors, then the edges: appending to
 * existing output, key sizes and damaged input. Inputs are kept as hex text and turned into bytes
 * by unhex and nonce_of just before use. The table of vectors serves the known answers as a loop,
 * and its last entry is the undamaged starting point of the tampering test. Sealed data is the
 * ciphertext followed directly by the 16-byte tag, and the offsets used below depend on that
 * layout.
 */
#include "util/aes_gcm.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "util/encoding.h"

namespace veltrin {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Malformed hex makes value() throw, so a mistyped constant fails the test instead of passing as
// empty input.
Bytes unhex(std::string_view text) {
  return hex_decode(text).value();
}

// The text must not decode to more than kGcmNonceSize bytes, since the copy has no bound of its
// own; a shorter one would leave zeros at the end. The IVs here are 24 digits, 12 bytes.
std::array<std::uint8_t, kGcmNonceSize> nonce_of(std::string_view text) {
  const Bytes bytes = unhex(text);
  std::array<std::uint8_t, kGcmNonceSize> nonce{};
  std::copy(bytes.begin(), bytes.end(), nonce.begin());
  return nonce;
}

// AES-256 test cases 13 to 16 of the McGrew-Viega GCM paper, as NIST publishes them.
struct Vector {
  // Plain text for the failure trace; the other fields are hex.
  std::string name;
  std::string key;
  std::string iv;
  std::string aad;
  std::string plaintext;
  std::string ciphertext;
  std::string tag;
};

const std::string kKey15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
const std::string kPlain15 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
const std::string kCipher15 =
    "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
    "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad";

// The repeat counts are hex digits, two to a byte. Case 16 cuts the text of case 15 to 120 digits,
// 60 bytes, so its last block is partial. Key and IV are the same, so the ciphertext is a prefix
// of case 15's, but the tag differs. The tampering test picks case 16 by its index, 3, so the
// order matters.
const Vector kVectors[] = {
    {"case 13", std::string(64, '0'), std::string(24, '0'), "", "", "",
     "530f8afbc74536b9a963b4f1c4cb738b"},
    {"case 14", std::string(64, '0'), std::string(24, '0'), "", std::string(32, '0'),
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"case 15", kKey15, "cafebabefacedbaddecaf888", "", kPlain15, kCipher15,
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"case 16", kKey15, "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     kPlain15.substr(0, 120), kCipher15.substr(0, 120), "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(AesGcm, KnownAnswers) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    auto cipher = AesGcm::create(unhex(v.key));
    ASSERT_TRUE(cipher.has_value());
    const auto nonce = nonce_of(v.iv);
    const Bytes aad = unhex(v.aad);

    Bytes sealed;
    ASSERT_TRUE(cipher->seal(nonce, aad, unhex(v.plaintext), sealed).has_value());
    // With the empty plaintext of case 13 this is the tag alone.
    EXPECT_EQ(hex_encode(sealed), v.ciphertext + v.tag);

    Bytes opened;
    ASSERT_TRUE(cipher->open(nonce, aad, sealed, opened).has_value());
    EXPECT_EQ(hex_encode(opened), v.plaintext);
  }
}

TEST(AesGcm, SealAndOpenAppendToOutput) {
  auto cipher = AesGcm::create(unhex(kKey15));
  ASSERT_TRUE(cipher.has_value());
  const auto nonce = nonce_of("cafebabefacedbaddecaf888");
  Bytes sealed = {0xee};
  ASSERT_TRUE(cipher->seal(nonce, {}, unhex(kPlain15), sealed).has_value());
  EXPECT_EQ(hex_encode(sealed), "ee" + kCipher15 + "b094dac5d93471bdec1a502270e3cc6c");
  Bytes opened = {0xee};
  // Skips the marker byte 0xee, which is not part of the sealed data; the marker in `opened` shows
  // that open appends as well.
  ASSERT_TRUE(cipher->open(nonce, {}, std::span(sealed).subspan(1), opened).has_value());
  EXPECT_EQ(hex_encode(opened), "ee" + kPlain15);
}

TEST(AesGcm, RefusesKeysOtherThan32Bytes) {
  // 16 and 24 bytes are valid AES keys elsewhere but refused here; 31 and 33 lie on either side of
  // the accepted size.
  for (std::size_t size : {0, 16, 24, 31, 33}) {
    auto cipher = AesGcm::create(Bytes(size, 1));
    ASSERT_FALSE(cipher.has_value()) << size;
    EXPECT_EQ(cipher.error(), AesGcmError::invalid_key);
  }
}

// Case 16 with one input changed at a time; a refused open must leave `out` as it was.
TEST(AesGcm, TamperedInputsFailAndLeaveOutputUnchanged) {
  const Vector& v = kVectors[3];
  auto cipher = AesGcm::create(unhex(v.key));
  ASSERT_TRUE(cipher.has_value());
  const auto nonce = nonce_of(v.iv);
  const Bytes aad = unhex(v.aad);
  const Bytes sealed = unhex(v.ciphertext + v.tag);
  struct Case {
    std::string name;
    std::function<void(std::array<std::uint8_t, kGcmNonceSize>&, Bytes&, Bytes&)> damage;
  };
  // The sealed data is 60 bytes of ciphertext and 16 of tag, 76 in all. Index size - 17 is
  // therefore 59, the last ciphertext byte, and 15 bytes are one too few for a tag.
  const Case cases[] = {
      {"ciphertext byte", [](auto&, auto&, Bytes& s) { s[0] ^= 0x01; }},
      {"last ciphertext byte", [](auto&, auto&, Bytes& s) { s[s.size() - 17] ^= 0x80; }},
      {"tag byte", [](auto&, auto&, Bytes& s) { s.back() ^= 0x01; }},
      {"truncated tag", [](auto&, auto&, Bytes& s) { s.pop_back(); }},
      {"shorter than a tag", [](auto&, auto&, Bytes& s) { s.resize(15); }},
      {"aad byte", [](auto&, Bytes& a, auto&) { a[0] ^= 0x01; }},
      {"aad dropped", [](auto&, Bytes& a, auto&) { a.clear(); }},
      {"nonce byte", [](auto& n, auto&, auto&) { n[11] ^= 0x01; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each case, so that one damage doesn't carry over into the next.
    auto n = nonce;
    Bytes a = aad;
    Bytes s = sealed;
    c.damage(n, a, s);
    // Not empty, so that clearing the output would show as well as appending to it.
    Bytes out = {1, 2, 3};
    auto result = cipher->open(n, a, s, out);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), AesGcmError::decryption_failed);
    EXPECT_EQ(out, (Bytes{1, 2, 3}));
  }
}

}  // namespace
}  // namespace veltrin
