#include "backup/part_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace veltrin {
namespace {

using namespace std::chrono_literals;

// Seals part `n` as one byte holding n, the way a file's parts are handed over in turn; parts
// that `sent_before` names are only digested.
void hand_over(PartSender& sender, std::uint32_t parts,
               const std::set<std::uint32_t>& sent_before = {}) {
  for (std::uint32_t n = 1; n <= parts; ++n) {
    ByteBuffer* buffer = sender.next_buffer();
    if (buffer == nullptr) return;
    buffer->resize(1)[0] = static_cast<std::uint8_t>(n);
    if (sent_before.contains(n)) {
      sender.digest_only(buffer);
    } else {
      sender.send(buffer, n);
    }
  }
}

void ignore(std::span<const std::uint8_t>) {}

TEST(PartSender, EveryPartGoesOnceWithItsOwnBodyAndNoMoreAtOnceThanAllowed) {
  std::mutex mutex;
  std::map<std::uint32_t, std::uint8_t> sent;
  std::atomic<int> on_the_wire = 0;
  std::atomic<int> most = 0;
  std::string digested;
  const std::set<std::uint32_t> sent_before = {1, 7, 8, 20};
  {
    PartSender sender(
        3,
        [&](std::span<const std::uint8_t> body) {
          // Later parts are slower to digest, so out-of-turn digests would show.
          std::this_thread::sleep_for(std::chrono::microseconds(200 * (body[0] % 3)));
          digested.push_back(static_cast<char>(body[0]));
        },
        [&](std::uint32_t n, std::span<const std::uint8_t> body) {
          const int now = ++on_the_wire;
          most = std::max(most.load(), now);
          std::this_thread::sleep_for(2ms);
          {
            std::lock_guard lock(mutex);
            EXPECT_TRUE(sent.emplace(n, body[0]).second) << n;
          }
          --on_the_wire;
          return std::expected<void, std::string>();
        });
    hand_over(sender, 20, sent_before);
    EXPECT_TRUE(sender.finish());
  }
  ASSERT_EQ(sent.size(), 16u);
  for (const auto& [n, byte] : sent) {
    EXPECT_EQ(byte, n);
    EXPECT_FALSE(sent_before.contains(n)) << n;
  }
  std::string in_order;
  for (char n = 1; n <= 20; ++n)
    in_order.push_back(n);
  EXPECT_EQ(digested, in_order);
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 2);
}

// Two sides that each go on only once the other has arrived; the bound only keeps a sender that
// runs them one after the other from hanging the test.
class Meeting {
 public:
  bool arrive() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    return changed_.wait_for(lock, 30s, [&] { return arrived_ == 2; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
};

TEST(PartSender, APartIsDigestedWhileItIsSent) {
  Meeting meeting;
  std::atomic<bool> digest_met = false;
  std::atomic<bool> send_met = false;
  PartSender sender(
      1, [&](std::span<const std::uint8_t>) { digest_met = meeting.arrive(); },
      [&](std::uint32_t, std::span<const std::uint8_t>) {
        send_met = meeting.arrive();
        return std::expected<void, std::string>();
      });
  hand_over(sender, 1);
  EXPECT_TRUE(sender.finish());
  EXPECT_TRUE(digest_met);
  EXPECT_TRUE(send_met);
}

TEST(PartSender, TheLowestFailedPartIsReportedAndNothingIsHandedOutAfterAFailure) {
  std::mutex mutex;
  std::set<std::uint32_t> sent;
  PartSender sender(2, ignore, [&](std::uint32_t n, std::span<const std::uint8_t>) {
    // Part 5 fails at once, part 4 only after part 5 did.
    if (n == 4) std::this_thread::sleep_for(20ms);
    {
      std::lock_guard lock(mutex);
      sent.insert(n);
    }
    if (n == 4 || n == 5) {
      return std::expected<void, std::string>(std::unexpected("分片 " + std::to_string(n)));
    }
    return std::expected<void, std::string>();
  });
  hand_over(sender, 50);
  EXPECT_EQ(sender.finish(), std::unexpected(std::string("分片 4")));
  EXPECT_EQ(sender.next_buffer(), nullptr);
  std::lock_guard lock(mutex);
  EXPECT_FALSE(sent.contains(50));
  EXPECT_LE(*sent.rbegin(), 8u);
}

}  // namespace
}  // namespace veltrin
