#include "common/request_log.h"

#include <gtest/gtest.h>

namespace veltrin::dev {
namespace {

// However many requests come, the log keeps the newest, in order, and no more than its limit.
TEST(RequestLog, KeepsTheNewestUpToItsLimit) {
  RequestLog log;
  for (std::size_t i = 0; i < RequestLog::kLimit + 5; ++i)
    log.add(Json{{"n", i}});
  const Json all = log.all();
  ASSERT_EQ(all.size(), RequestLog::kLimit);
  EXPECT_EQ(all.front()["n"], 5u);
  EXPECT_EQ(all.back()["n"], RequestLog::kLimit + 4);
  log.clear();
  EXPECT_TRUE(log.all().empty());
}

}  // namespace
}  // namespace veltrin::dev
