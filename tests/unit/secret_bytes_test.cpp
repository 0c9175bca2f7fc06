/*
 * Checks that key bytes leave an object when it is moved from or wiped, and that secure_wipe
 * zeroes a plain buffer.
 */
#include "util/secret_bytes.h"

#include <gtest/gtest.h>

#include <array>

namespace veltrin {
namespace {

TEST(SecretBytes, WipeAndMoveLeaveNoKeyBehind) {
  const std::array<std::uint8_t, 4> key = {1, 2, 3, 4};
  SecretBytes a(key);
  SecretBytes copy = a.clone();
  EXPECT_EQ(a, copy);

  SecretBytes moved = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the point of the test
  EXPECT_EQ(moved, copy);

  // The target already holds a key of another length, so the assignment must replace it entirely.
  SecretBytes target(std::array<std::uint8_t, 2>{9, 9});
  target = std::move(moved);
  EXPECT_EQ(target, copy);

  target.wipe();
  EXPECT_TRUE(target.empty());
  EXPECT_FALSE(target == copy);
}

TEST(SecretBytes, SecureWipeZeroes) {
  std::array<std::uint8_t, 8> buffer;
  // A nonzero fill, so that bytes left unwiped would show.
  buffer.fill(0xaa);
  secure_wipe(buffer.data(), buffer.size());
  for (auto b : buffer)
    EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace veltrin
