#include "db/db_scheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace veltrin {
namespace {

using namespace std::chrono;
using testing::ScopedEnv;
using testing::TempDir;

// Events from the scheduler's thread, waited for by the test.
class RecordingSink final : public EventSink, public Notifier {
 public:
  void emit(std::string_view name, const Json& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(name), payload);
    }
    arrived_.notify_all();
  }
  std::expected<void, std::string> notify(std::string_view, std::string_view) override {
    return {};
  }

  // False only when the scheduler hangs: the bound is generous and never a measure of speed.
  bool wait_until(const std::function<bool(const std::vector<Json>&)>& done) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, seconds(30), [&] { return done(triggers_locked()); });
  }
  std::vector<Json> triggers() {
    std::lock_guard lock(mutex_);
    return triggers_locked();
  }

 private:
  std::vector<Json> triggers_locked() const {
    std::vector<Json> payloads;
    for (const auto& [name, payload] : events_) {
      EXPECT_EQ(name, "db-backup-scheduled-trigger");
      payloads.push_back(payload);
    }
    return payloads;
  }

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::pair<std::string, Json>> events_;
};

auto at_least(std::size_t count) {
  return [count](const std::vector<Json>& triggers) { return triggers.size() >= count; };
}

// A daily 09:00 source; `enabled` decides whether it may fire.
DbSource daily_at_nine(std::string id, bool enabled = true) {
  return DbSource{std::move(id), "n", "h", 1433, "d", WindowsLogin{}, {enabled, "daily", 9, 0, 60}};
}

DbSourceSchedule schedule_of(const DbSource& source) {
  return {source.id, source.schedule};
}

// The scheduler's clock stands still a tenth of a second before 09:00 UTC, so a daily 09:00 run
// is due shortly after every arming.
system_clock::time_point just_before_nine() {
  return sys_days{year{2025} / 1 / 6} + hours(8) + minutes(59) + seconds(59) + milliseconds(900);
}

class DbSchedulerTest : public ::testing::Test {
 protected:
  // The loop uses the sink and the scheduler: it ends before they go.
  ~DbSchedulerTest() override { runtime_.shutdown(); }

  TempDir dir_;
  ScopedEnv tz_{"TZ", "UTC"};
  ScopedEnv key_file_{"VELTRIN_PROTECTION_KEY_FILE", (dir_ / "user.key").string()};
  RecordingSink sink_;
  Runtime runtime_{1};
  SettingsStores settings_{[]() -> std::expected<std::filesystem::path, std::string> {
    return std::unexpected("no settings in this test");
  }};
  AppContext app_{runtime_, sink_, sink_, settings_, {}};
  DbBackupScheduler scheduler_{just_before_nine};
};

TEST_F(DbSchedulerTest, StartArmsTheStoredSchedulesAndOnlyEnabledOnesFire) {
  ASSERT_TRUE(save_db_sources(dir_.path(), {daily_at_nine("off", false), daily_at_nine("on")}));
  EXPECT_FALSE(scheduler_.is_running());
  scheduler_.start(app_, dir_.path());
  EXPECT_TRUE(scheduler_.is_running());

  ASSERT_TRUE(sink_.wait_until(at_least(3)));
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  for (const Json& trigger : sink_.triggers()) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : trigger.items())
      keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"sourceId", "triggeredAt"}));
    EXPECT_EQ(trigger["sourceId"], "on");
    EXPECT_TRUE(std::regex_match(trigger["triggeredAt"].get<std::string>(), rfc3339))
        << trigger.dump();
  }
}

// The timers need no login: a password that cannot be restored (the keyring that holds its key is
// locked, or asks for its password) holds no schedule back.
TEST_F(DbSchedulerTest, StartArmsSchedulesWhosePasswordsCannotBeRestored) {
  DbSource source = daily_at_nine("sql");
  source.auth = SqlLogin{"sa", "pw"};
  ASSERT_TRUE(save_db_sources(dir_.path(), {source}));
  const auto file = db_sources_file(dir_.path());
  Json stored = Json::parse(testing::read_text(file));
  stored[0]["protectedPassword"] = "AAAA";
  testing::write_text(file, stored.dump());
  ASSERT_FALSE(load_db_sources(dir_.path()));

  scheduler_.start(app_, dir_.path());
  ASSERT_TRUE(sink_.wait_until(at_least(1)));
  EXPECT_EQ(sink_.triggers()[0]["sourceId"], "sql");
}

// The clock stands still just before the run time, so without its last run the rule would find a
// weekly run due again at once, as it would each morning on a computer started before the run.
TEST_F(DbSchedulerTest, AWeeklyScheduleThatRanWaitsAWeek) {
  DbSource weekly = daily_at_nine("weekly");
  weekly.schedule.freq = "weekly";
  ASSERT_TRUE(save_db_sources(dir_.path(), {weekly}));
  scheduler_.start(app_, dir_.path());
  ASSERT_TRUE(sink_.wait_until(at_least(1)));
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(sink_.triggers().size(), 1u);
  const std::string runs = testing::read_text(dir_ / "db_schedule_runs.json");
  EXPECT_NE(runs.find("\"weekly\""), std::string::npos) << runs;
}

TEST_F(DbSchedulerTest, AReloadReplacesEveryTimer) {
  // No folder: nothing is read, and the loop waits for the first reload.
  scheduler_.start(app_, {});
  EXPECT_TRUE(scheduler_.is_running());
  scheduler_.reload({schedule_of(daily_at_nine("a"))});
  ASSERT_TRUE(sink_.wait_until(at_least(1)));

  scheduler_.reload({schedule_of(daily_at_nine("b"))});
  std::size_t first_b = 0;
  ASSERT_TRUE(sink_.wait_until([&](const std::vector<Json>& triggers) {
    for (first_b = 0; first_b < triggers.size(); ++first_b) {
      if (triggers[first_b]["sourceId"] == "b") return true;
    }
    return false;
  }));
  // Once "b" has fired the loop has dropped "a"'s timer.
  ASSERT_TRUE(sink_.wait_until(at_least(first_b + 4)));
  const auto triggers = sink_.triggers();
  for (std::size_t i = first_b; i < triggers.size(); ++i)
    EXPECT_EQ(triggers[i]["sourceId"], "b") << i;
}

TEST(DbSchedule, SourceFieldsAreLimitedForTheNextRunRule) {
  struct Case {
    SourceSchedule fields;
    ScheduleFrequency freq;
    std::uint32_t hour, minute, interval;
  };
  const Case cases[] = {
      {{true, "weekly", 24, 75, 0}, ScheduleFrequency::weekly, 23, 59, 1},
      {{true, "monthly", 23, 59, 5000}, ScheduleFrequency::monthly, 23, 59, 1440},
      {{false, "interval", 0, 0, 1440}, ScheduleFrequency::interval, 0, 0, 1440},
      {{true, "Weekly", 1, 2, 3}, ScheduleFrequency::daily, 1, 2, 3},
      {{true, "", 1, 2, 3}, ScheduleFrequency::daily, 1, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields.freq);
    const ScheduleConfig schedule = source_schedule(c.fields);
    EXPECT_EQ(schedule.schedule_enabled, c.fields.enabled);
    EXPECT_EQ(schedule.schedule_freq, c.freq);
    EXPECT_EQ(schedule.schedule_hour, c.hour);
    EXPECT_EQ(schedule.schedule_minute, c.minute);
    EXPECT_EQ(schedule.interval_minutes, c.interval);
    EXPECT_TRUE(schedule.source_folders.empty());
  }
}

}  // namespace
}  // namespace veltrin
