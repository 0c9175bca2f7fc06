/*
 * Checks sealing and opening of AES-GCM blobs, whole and as a stream. A blob is a 12-byte nonce,
 * the ciphertext and a 16-byte tag, so it is 28 bytes longer than its plaintext. Tests seal known
 * bytes, then open them unchanged, damaged, cut short or with another key, and check which error
 * comes first.
 */
#include "crypto/sealed_blob.h"

#include <gtest/gtest.h>

#include "util/aes_gcm.h"

namespace veltrin {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kKey(32, 0x42);
const Bytes kOtherKey(32, 0x43);

// Bytes step by 13 and wrap at 256, so index 0 gives 1, index 1 gives 14 and index 20 gives 5.
// Neighbouring bytes differ, which shows up misplaced data.
Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return bytes;
}

TEST(SealedBlob, RoundTripsWith28BytesOverhead) {
  // The sizes cover empty input and both sides of the 16-byte AES block.
  for (std::size_t size : {0, 1, 15, 16, 17, 1000}) {
    SCOPED_TRACE(size);
    const Bytes plain = pattern(size);
    auto blob = seal_blob(kKey, plain);
    ASSERT_TRUE(blob.has_value());
    EXPECT_EQ(blob->size(), size + kSealedBlobOverhead);
    auto opened = open_blob(kKey, *blob);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, plain);
  }
}

// Nonce first, then ciphertext and tag under no additional data.
TEST(SealedBlob, LayoutIsNonceThenCiphertextAndTag) {
  const Bytes plain = pattern(40);
  const Bytes blob = seal_blob(kKey, plain).value();
  auto cipher = AesGcm::create(kKey);
  ASSERT_TRUE(cipher.has_value());
  Bytes opened;
  // Opening with the cipher directly pins the stored format. If seal_blob and open_blob changed
  // their layout together, the round trip would still pass but this would not, and blobs already
  // stored could no longer be opened.
  ASSERT_TRUE(cipher
                  ->open(std::span(blob).first<kGcmNonceSize>(), {},
                         std::span(blob).subspan(kGcmNonceSize), opened)
                  .has_value());
  EXPECT_EQ(opened, plain);
}

TEST(SealedBlob, FreshNonceEachTime) {
  const Bytes plain = pattern(20);
  const Bytes a = seal_blob(kKey, plain).value();
  const Bytes b = seal_blob(kKey, plain).value();
  // The first 12 bytes are the nonce. Using one twice under the same key breaks the protection GCM
  // gives.
  EXPECT_NE(Bytes(a.begin(), a.begin() + 12), Bytes(b.begin(), b.begin() + 12));
  EXPECT_NE(a, b);
  EXPECT_EQ(open_blob(kKey, a).value(), plain);
  EXPECT_EQ(open_blob(kKey, b).value(), plain);
}

TEST(SealedBlob, AnyChangedByteFailsToOpen) {
  const Bytes blob = seal_blob(kKey, pattern(5)).value();
  // The blob has 5 + 28 = 33 bytes, so the flips reach the nonce, the ciphertext and the tag in
  // turn.
  for (std::size_t i = 0; i < blob.size(); ++i) {
    Bytes damaged = blob;
    damaged[i] ^= 0x01;
    auto opened = open_blob(kKey, damaged);
    ASSERT_FALSE(opened.has_value()) << i;
    EXPECT_EQ(opened.error(), OpenError::decryption_failed) << i;
  }
}

TEST(SealedBlob, ShortestBlobWithWrongKeyOrChangeFails) {
  const Bytes blob = seal_blob(kKey, {}).value();
  ASSERT_EQ(blob.size(), 28u);
  EXPECT_EQ(open_blob(kOtherKey, blob).error(), OpenError::decryption_failed);
  Bytes damaged = blob;
  // With empty plaintext the tag fills bytes 12 to 27, so this damages the tag.
  damaged[20] ^= 0x80;
  EXPECT_EQ(open_blob(kKey, damaged).error(), OpenError::decryption_failed);
}

TEST(SealedBlob, TooShortComesBeforeTheKey) {
  const Bytes short_blob(27, 0);
  // Three of these key sizes are invalid by themselves, yet the answer is too_short: the length of
  // the blob is checked before the key.
  for (std::size_t key_size : {0, 31, 32, 33}) {
    auto opened = open_blob(Bytes(key_size, 0x42), short_blob);
    ASSERT_FALSE(opened.has_value()) << key_size;
    EXPECT_EQ(opened.error(), OpenError::too_short) << key_size;
  }
}

TEST(SealedBlob, RefusesKeysOtherThan32Bytes) {
  const Bytes blob = seal_blob(kKey, pattern(3)).value();
  for (std::size_t key_size : {31, 33}) {
    SCOPED_TRACE(key_size);
    // Same byte as kKey, so only the length can be the reason for the refusal.
    const Bytes key(key_size, 0x42);
    auto sealed = seal_blob(key, pattern(3));
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(sealed.error(), SealError::invalid_key);
    auto opened = open_blob(key, blob);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), OpenError::invalid_key);
  }
}

TEST(SealedBlob, ErrorTexts) {
  EXPECT_EQ(error_text(SealError::invalid_key), "invalid encryption key");
  EXPECT_EQ(error_text(SealError::encryption_failed), "encryption failed");
  EXPECT_EQ(error_text(OpenError::invalid_key), "invalid decryption key");
  EXPECT_EQ(error_text(OpenError::too_short), "encrypted data too short");
  EXPECT_EQ(error_text(OpenError::decryption_failed),
            "decryption failed (wrong key or corrupted data)");
}

// Read in pieces, a blob opens to the same bytes as whole, and damage anywhere is caught at
// the end, after the sink has seen unauthenticated output that it must throw away.
TEST(SealedBlobStream, OpensLikeTheWholeBlobAndRefusesDamage) {
  // The two large sizes, 1048575 and 1048676 bytes, lie on either side of 1 MiB.
  for (std::size_t size : {0, 1, (1 << 20) - 1, (1 << 20) + 100}) {
    SCOPED_TRACE(size);
    const Bytes plain = pattern(size);
    const Bytes blob = seal_blob(kKey, plain).value();
    MemoryByteSource source(blob);
    MemorySink sink;
    ASSERT_TRUE(open_blob_stream(kKey, source, sink));
    EXPECT_EQ(sink.bytes(), plain);

    // The first byte belongs to the nonce and the last to the tag. The middle one falls in the
    // ciphertext for the large sizes, but in the tag for sizes 0 and 1.
    for (std::size_t at : {std::size_t{0}, blob.size() / 2, blob.size() - 1}) {
      Bytes damaged = blob;
      damaged[at] ^= 0x01;
      MemoryByteSource bad(damaged);
      MemorySink ignored;
      auto opened = open_blob_stream(kKey, bad, ignored);
      ASSERT_FALSE(opened) << at;
      // The step tells where the stream failed; the open error is read together with it.
      EXPECT_EQ(opened.error().step, BlobStreamError::Step::open);
      EXPECT_EQ(opened.error().open, OpenError::decryption_failed);
    }
  }
  const Bytes short_blob(27, 0);
  MemoryByteSource source(short_blob);
  MemorySink sink;
  EXPECT_EQ(open_blob_stream(kKey, source, sink).error().open, OpenError::too_short);
}

}  // namespace
}  // namespace veltrin
