#include "backup/part_tags.h"

#include <gtest/gtest.h>

#include <vector>

namespace veltrin {
namespace {

std::vector<std::uint32_t> numbers(const PartTags& parts) {
  std::vector<std::uint32_t> out;
  for (const auto& [number, tag] : parts)
    out.push_back(number);
  return out;
}

// Parts on the wire together come back in any order; the list stays in part order, a number
// once, its latest tag kept.
TEST(PartTags, StaysInPartOrderWithOneTagEach) {
  PartTags parts;
  for (const std::uint32_t n : {3u, 1u, 4u, 2u, 10u, 7u})
    parts[n] = "e" + std::to_string(n);
  parts[4] = "again";
  EXPECT_EQ(numbers(parts), (std::vector<std::uint32_t>{1, 2, 3, 4, 7, 10}));
  EXPECT_EQ(parts.size(), 6u);
  EXPECT_EQ(parts.find(4)->second, "again");
  EXPECT_TRUE(parts.contains(7));
  EXPECT_FALSE(parts.contains(5));
  EXPECT_EQ(parts.find(11), parts.end());
  EXPECT_EQ(parts,
            (PartTags{{10, "e10"}, {1, "e1"}, {2, "e2"}, {3, "e3"}, {4, "again"}, {7, "e7"}}));
  parts.clear();
  EXPECT_TRUE(parts.empty());
}

}  // namespace
}  // namespace veltrin
