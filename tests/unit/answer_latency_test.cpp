#include "common/answer_latency.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace veltrin::dev {
namespace {

using namespace std::chrono_literals;

void wait_until_waiting(const AnswerLatency& latency, std::uint64_t count) {
  while (latency.waiting() != count)
    std::this_thread::yield();
}

// Many answers wait out the latency together, and a new one applies to those waiting already.
TEST(AnswerLatency, AnswersWaitSideBySideUntilTheLatencyIsLowered) {
  AnswerLatency latency(24h);
  std::vector<std::jthread> answers;
  for (int i = 0; i < 4; ++i)
    answers.emplace_back([&] { latency.wait(); });
  wait_until_waiting(latency, 4);
  latency.set(0ms);
  answers.clear();
  EXPECT_EQ(latency.waiting(), 0u);
  EXPECT_EQ(latency.latency(), 0ms);
}

// A stop ends the waits, so that the server's workers can be joined, and every later one.
TEST(AnswerLatency, StopEndsEveryWaitNowAndLater) {
  AnswerLatency latency(24h);
  {
    std::jthread answer([&] { latency.wait(); });
    wait_until_waiting(latency, 1);
    latency.stop();
  }
  latency.wait();
  EXPECT_EQ(latency.waiting(), 0u);
}

TEST(AnswerLatency, AnAnswerWaitsAtLeastTheLatency) {
  AnswerLatency latency(30ms);
  const auto started = std::chrono::steady_clock::now();
  latency.wait();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
}

}  // namespace
}  // namespace veltrin::dev
