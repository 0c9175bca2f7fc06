#include "backup/body_budget.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

namespace veltrin {
namespace {

TEST(BodyBudget, TakesWhatIsFreeUpToWhatIsAskedAndWaitsForOne) {
  BodyBudget budget(100);
  auto first = budget.take(30, 4);
  EXPECT_EQ(first.units(), 3u);
  auto second = budget.take(10, 4);
  EXPECT_EQ(second.units(), 1u);
  // Nothing fits until the first gives its share back.
  auto third = std::async(std::launch::async, [&] { return budget.take(30, 2).units(); });
  { auto gone = std::move(first); }
  EXPECT_EQ(third.get(), 2u);
}

TEST(BodyBudget, ABodyLargerThanTheWholeBudgetWaitsForAllOfIt) {
  BodyBudget budget(100);
  auto small = std::make_unique<BodyBudget::Lease>(budget.take(1, 1));
  auto large = std::async(std::launch::async, [&] { return budget.take(500, 1).units(); });
  small.reset();
  EXPECT_EQ(large.get(), 1u);
  // And gives all of it back.
  EXPECT_EQ(budget.take(25, 4).units(), 4u);
}

}  // namespace
}  // namespace veltrin
