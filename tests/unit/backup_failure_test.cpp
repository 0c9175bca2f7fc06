/*
 * Exercises the report of a failed backup: a desktop notification with a shortened text, an event
 * with the whole error, and a log line. One recorder serves as both notifier and event sink, and
 * the tests read what it collected as soon as notify_backup_failure returns, so both calls must
 * have been made by then. An error that says the backup was cancelled must leave no notification,
 * event or log line. Tests that check the log start it on a file in a temporary folder and shut it
 * down before reading.
 */
#include "notification/backup_failure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context/app_context.h"
#include "test_support.h"
#include "util/logging.h"

namespace veltrin {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Repeats whole pieces, so the count is in characters and not bytes: 100 times a three-byte
// character gives 300 bytes.
std::string repeat(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i)
    text += piece;
  return text;
}

class Recorder final : public Notifier, public EventSink {
 public:
  struct Shown {
    std::string title;
    std::string body;
  };
  std::expected<void, std::string> notify(std::string_view title, std::string_view body) override {
    // Recorded before the refusal is decided, so a refused notification still shows up as an
    // attempt.
    shown.push_back({std::string(title), std::string(body)});
    if (refuse) return std::unexpected(std::string("no notification service"));
    return {};
  }
  void emit(std::string_view name, const Json& payload) override {
    events.emplace_back(std::string(name), payload);
  }
  // Leaves refuse as it was; only the recorded calls are dropped.
  void clear() {
    shown.clear();
    events.clear();
  }
  std::vector<Shown> shown;
  std::vector<std::pair<std::string, Json>> events;
  bool refuse = false;
};

class BackupFailureTest : public ::testing::Test {
 protected:
  Recorder recorder_;
  Runtime runtime_{1};
  SettingsStores settings_{[]() -> std::expected<std::filesystem::path, std::string> {
    return std::unexpected("no settings in this test");
  }};
  // Built from the members above, so it must stay last: members are initialised in the order they
  // are declared.
  AppContext app_{runtime_, recorder_, recorder_, settings_, {}};
};

TEST(BackupFailureBody, CutsAfter120CodePoints) {
  struct Case {
    const char* name;
    std::string error;
    std::string body;
  };
  // The limit counts code points: 300 bytes of Chinese text pass uncut. The ellipsis comes on top
  // of the 120 kept. In the last case 119 letters and one emoji fill the limit, and the second
  // emoji gives way to the ellipsis.
  const Case cases[] = {
      {"empty", "", ""},
      {"120 ascii", repeat("a", 120), repeat("a", 120)},
      {"121 ascii", repeat("a", 121), repeat("a", 120) + "…"},
      {"100 chinese, 300 bytes", repeat("备", 100), repeat("备", 100)},
      {"120 chinese", repeat("份", 120), repeat("份", 120)},
      {"121 chinese", repeat("份", 121), repeat("份", 120) + "…"},
      {"four-byte at the cut", repeat("a", 119) + "😀😀", repeat("a", 119) + "😀…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_notification_body(c.error), c.body);
  }
}

TEST_F(BackupFailureTest, NotifiesThenAlertsWithTheWholeError) {
  struct Case {
    bool scheduled;
    const char* title;
  };
  // Four characters times 40 make 160 code points, so the body keeps 30 repeats (120) while the
  // event keeps all 40.
  const std::string error = repeat("上传失败", 40);
  for (const Case& c : {Case{false, "备份失败"}, Case{true, "自动备份失败"}}) {
    SCOPED_TRACE(c.title);
    recorder_.clear();
    notify_backup_failure(app_, "task-7", error, c.scheduled);

    ASSERT_EQ(recorder_.shown.size(), 1u);
    EXPECT_EQ(recorder_.shown[0].title, c.title);
    EXPECT_EQ(recorder_.shown[0].body, repeat("上传失败", 30) + "…");

    ASSERT_EQ(recorder_.events.size(), 1u);
    const auto& [name, payload] = recorder_.events[0];
    EXPECT_EQ(name, "backup-failure-alert");
    std::vector<std::string> keys;
    for (const auto& item : payload.items())
      keys.push_back(item.key());
    // Compared as a sequence, so the order of the keys counts as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"taskId", "error", "timestamp", "isScheduled"}));
    EXPECT_EQ(payload["taskId"], "task-7");
    EXPECT_EQ(payload["error"], error);
    EXPECT_EQ(payload["isScheduled"], c.scheduled);
  }
}

TEST_F(BackupFailureTest, TimestampIsLocalWithItsOffset) {
  struct Case {
    const char* zone;
    const char* offset;
  };
  for (const Case& c : {Case{"Asia/Shanghai", "+08:00"}, Case{"UTC", "+00:00"}}) {
    SCOPED_TRACE(c.zone);
    // Set before the call, because the timestamp is taken inside it.
    ScopedEnv tz("TZ", c.zone);
    recorder_.clear();
    notify_backup_failure(app_, "t", "x", false);
    ASSERT_EQ(recorder_.events.size(), 1u);
    const std::string stamp = recorder_.events[0].second["timestamp"];
    // The fraction may be absent or have 3, 6 or 9 digits. The plus sign is matched by its own
    // bracket, since a bare one is a regex operator, and the offset is added without its first
    // character: "+08:00" gives "08:00".
    EXPECT_THAT(stamp, ::testing::MatchesRegex(
                           std::string("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                                       "([.]([0-9]{3}|[0-9]{6}|[0-9]{9}))?[+]") +
                           (c.offset + 1)));
  }
}

TEST_F(BackupFailureTest, UsersOwnCancelRaisesNothing) {
  // The error text alone marks the cancel; the scheduled flag does not bring the report back.
  notify_backup_failure(app_, "t", "备份已取消", true);
  EXPECT_TRUE(recorder_.shown.empty());
  EXPECT_TRUE(recorder_.events.empty());
}

TEST_F(BackupFailureTest, LogsTheWholeErrorAtErrorLevel) {
  TempDir dir;
  ASSERT_TRUE(log::init({.console = log::Console::none, .file = dir / "Veltrin.log"}));
  notify_backup_failure(app_, "task-7", "网络错误", true);
  notify_backup_failure(app_, "task-8", "备份已取消", false);
  log::shutdown();

  const std::string text = testing::read_text(dir / "Veltrin.log");
  // The search begins at the module tag, so what precedes it on the line is left open, while the
  // line break pins the end.
  EXPECT_NE(text.find("[veltrin_lib::notification][ERROR] 备份失败: 网络错误 task_id=task-7 "
                      "is_scheduled=true\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("task-8"), std::string::npos) << text;
}

// A desktop that refuses the notification is only a warning: the alert still goes out.
TEST_F(BackupFailureTest, RefusedNotificationIsWarnedAndTheAlertStillSent) {
  TempDir dir;
  ASSERT_TRUE(log::init({.console = log::Console::none, .file = dir / "Veltrin.log"}));
  recorder_.refuse = true;
  notify_backup_failure(app_, "task-9", "网络错误", false);
  log::shutdown();

  ASSERT_EQ(recorder_.events.size(), 1u);
  const std::string text = testing::read_text(dir / "Veltrin.log");
  EXPECT_NE(
      text.find("[veltrin_lib::notification][WARN] 发送系统通知失败: no notification service\n"),
      std::string::npos)
      << text;
}

}  // namespace
}  // namespace veltrin
