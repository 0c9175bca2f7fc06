/*
 * Checks the SHA-256 and HMAC-SHA-256 functions against published results, and the incremental
 * hash against the one-shot function. The order of trust runs that way: the one-shot digest is
 * tied to fixed values first, then serves as the reference for data fed in pieces.
 */
#include "crypto/digest.h"

#include <gtest/gtest.h>

#include <string>

#include "util/encoding.h"

namespace veltrin {
namespace {

using Bytes = std::vector<std::uint8_t>;

// value() throws on invalid hex, so a mistyped literal fails the test instead of yielding a wrong
// key.
Bytes unhex(std::string_view text) {
  return hex_decode(text).value();
}
Bytes text_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// RFC 4231; case 5 checks a truncated output, which nothing here produces.
TEST(Digest, HmacSha256Rfc4231) {
  struct Case {
    std::string name;
    Bytes key;
    Bytes data;
    std::string mac;
  };
  // Cases 6 and 7 use a 131-byte key, longer than the 64-byte block of SHA-256, so HMAC hashes the
  // key first; the shorter keys are padded instead.
  const Case cases[] = {
      {"case 1", Bytes(20, 0x0b), text_bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2", text_bytes("Jefe"), text_bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 3", Bytes(20, 0xaa), Bytes(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case 4", unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"case 6", Bytes(131, 0xaa),
       text_bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case 7", Bytes(131, 0xaa),
       text_bytes("This is a test using a larger than block-size key and a larger than "
                  "block-size data. The key needs to be hashed before being used by the HMAC "
                  "algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      // Not in the RFC: the empty key, which OpenSSL is handed as a pointer to no bytes.
      {"empty key and data", Bytes(), Bytes(),
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex_encode(hmac_sha256(c.key, c.data)), c.mac);
  }
}

TEST(Digest, Sha256Fips180) {
  struct Case {
    std::string data;
    std::string digest;
  };
  const Case cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  for (const auto& c : cases) {
    // The hex and the raw form are both compared with the same digest, so neither can drift from
    // the other.
    EXPECT_EQ(sha256_hex(as_bytes(c.data)), c.digest) << c.data;
    EXPECT_EQ(hex_encode(sha256(as_bytes(c.data))), c.digest) << c.data;
  }
}

TEST(Digest, IncrementalSha256MatchesOneShot) {
  Bytes data(1000);
  // The cast keeps the low 8 bits, so index 9 gives 279 - 256 = 23. Neighbouring 64-byte blocks
  // differ, so a lost, repeated or swapped block changes the digest.
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 31);
  // Pieces that straddle the 64-byte block boundary in different ways, and an empty one.
  const std::size_t pieces[] = {0, 1, 63, 64, 65, 200, 607};
  Sha256 hash;
  std::size_t offset = 0;
  for (std::size_t piece : pieces) {
    hash.update(std::span(data).subspan(offset, piece));
    offset += piece;
  }
  // Guards the list of pieces: 0 + 1 + 63 + 64 + 65 + 200 + 607 = 1000. Without the full sum, the
  // two digests would cover different data.
  ASSERT_EQ(offset, data.size());
  EXPECT_EQ(hash.finish(), sha256(data));
}

}  // namespace
}  // namespace veltrin
