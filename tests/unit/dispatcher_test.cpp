/*
 * Drives a Dispatcher over a small registry of test commands and checks which thread a body runs
 * on, how its failures are worded and that a call gets a single answer. The fixture's call()
 * dispatches a command, blocks until the first answer arrives and returns it, while answers_
 * counts the answers of the whole test. Tests that must see an answer before control returns use
 * invoke_handler with a callback writing to a local. CommandReply and CommandRegistry are tested
 * on their own at the end.
 */
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "command_test_support.h"
#include "util/command_error.h"

namespace veltrin {
namespace {

struct Answer {
  bool ok;
  Json value;
};

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    // Answers with a hash of the id of the thread the body ran on, for a test to compare with its
    // own.
    auto thread_id = [](const CommandArgs&, AppContext&) -> CommandResult {
      return Json(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    };
    (void)registry_.add({"on_caller", Runs::on_caller, FailureForm::command_error, thread_id});
    (void)registry_.add({"on_runtime", Runs::on_runtime, FailureForm::text, thread_id});
    (void)registry_.add({"on_caller_when_short", Runs::on_caller, FailureForm::command_error,
                         thread_id, [this] { return short_now_.load(); }});
    (void)registry_.add({"throws_text", Runs::on_runtime, FailureForm::text,
                         [](const CommandArgs&, AppContext&) -> CommandResult {
                           // Both throwing commands raise the same exception, but one runs on the
                           // runtime with text failures and the other on the caller with
                           // command_error, so the two paths can be compared.
                           throw std::runtime_error("boom");
                         }});
    (void)registry_.add({"throws_error", Runs::on_caller, FailureForm::command_error,
                         [](const CommandArgs&, AppContext&) -> CommandResult {
                           throw std::runtime_error("boom");
                         }});
    (void)registry_.add({"echo", Runs::on_runtime, FailureForm::text,
                         [](const CommandArgs& args, AppContext&) -> CommandResult {
                           auto v = args.text("value");
                           if (!v) return std::unexpected(Json(v.error()));
                           return Json(*v);
                         }});
  }

  // Dispatches and waits for the one answer; counts every answer given.
  Answer call(std::string name, Payload payload = Json::object()) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto total = answers_;
    auto mine = std::make_shared<std::atomic<int>>(0);
    // Only the first answer may fulfil the promise, since a second set_value would throw. Further
    // answers still raise the total, which is where a double answer shows.
    CommandReply reply([promise, total, mine](bool ok, const Json& value) {
      ++*total;
      if ((*mine)++ == 0) promise->set_value({ok, value});
    });
    dispatcher_.dispatch(CommandCall{std::move(name), std::move(payload), std::move(reply)});
    auto future = promise->get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
  }

  // Declaration order matters here: app_ refers to the runtime, sink and settings above it, and
  // dispatcher_ to registry_ and app_.
  testing::NullSink sink_;
  Runtime runtime_{2};
  SettingsStores settings_{[]() -> std::expected<std::filesystem::path, std::string> {
    return std::unexpected("no settings in this test");
  }};
  AppContext app_{runtime_, sink_, sink_, settings_, {}};
  CommandRegistry registry_;
  Dispatcher dispatcher_{registry_, app_};
  // Shared, so that a reply's callback keeps the counter alive through its own copy of the
  // pointer.
  std::shared_ptr<std::atomic<int>> answers_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> short_now_{false};
};

// Names match exactly, with no trimming or case folding: "echo " and "Echo" both miss "echo". The
// message repeats the name unaltered, line break included.
TEST_F(DispatcherTest, UnknownNamesAreNotFoundWithTheNameAsSent) {
  for (const char* name : {"nope", "echo ", "Echo", "", "on_caller\n"}) {
    const Answer a = call(name);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, Json(std::string("Command ") + name + " not found"));
  }
}

TEST_F(DispatcherTest, InvokeHandlerLeavesAnUnknownCallUntouched) {
  // Declared before the call so that it outlives the reply, whose callback writes to it.
  bool answered = false;
  CommandCall call{"nope", Json::object(),
                   CommandReply([&](bool, const Json&) { answered = true; })};
  EXPECT_FALSE(dispatcher_.invoke_handler(call));
  EXPECT_FALSE(answered);
  call.reply.answer(Json());  // the framework's own answer
  EXPECT_TRUE(answered);
}

TEST_F(DispatcherTest, CallerCommandsAnswerBeforeReturningOnTheCallingThread) {
  const auto here = std::hash<std::thread::id>{}(std::this_thread::get_id());
  Json seen;
  CommandCall c{"on_caller", Json::object(), CommandReply([&](bool, const Json& v) { seen = v; })};
  EXPECT_TRUE(dispatcher_.invoke_handler(c));
  // Read without waiting: a caller command has been answered by the time invoke_handler returns.
  EXPECT_EQ(seen, Json(here));
  EXPECT_NE(call("on_runtime").value, Json(here));
}

// A command that may have to wait (for a keyring asking for its password) leaves the window's
// thread free; once it cannot, it is answered there again.
TEST_F(DispatcherTest, ACallerCommandThatMayWaitRunsOnTheRuntime) {
  const auto here = std::hash<std::thread::id>{}(std::this_thread::get_id());
  const Answer waiting = call("on_caller_when_short");
  EXPECT_TRUE(waiting.ok);
  EXPECT_NE(waiting.value, Json(here));

  // The predicate given at registration is asked again on a later call, so flipping the flag moves
  // the same command back to the calling thread.
  short_now_ = true;
  Json seen;
  CommandCall c{"on_caller_when_short", Json::object(),
                CommandReply([&](bool, const Json& v) { seen = v; })};
  EXPECT_TRUE(dispatcher_.invoke_handler(c));
  EXPECT_EQ(seen, Json(here));
}

TEST_F(DispatcherTest, AThrowingBodyIsAnsweredOnceInItsFailureForm) {
  // FailureForm::text gives a bare JSON string; command_error wraps the same words in the JSON of
  // an internal error.
  EXPECT_EQ(call("throws_text").value, Json("内部错误: boom"));
  const Answer a = call("throws_error");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, CommandError::internal_error("内部错误: boom").to_json());
}

TEST_F(DispatcherTest, ArgumentFailuresRejectBeforeTheBody) {
  // The rejection comes from args.text("value") inside echo, whose error text is handed back as
  // the failure. It names the argument, the command and the offending value.
  const Answer a = call("echo", Json{{"value", 3}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, Json("invalid args `value` for command `echo`: invalid type: integer `3`, "
                          "expected a string"));
  EXPECT_EQ(call("echo", Json{{"value", "hi"}}).value, Json("hi"));
}

TEST_F(DispatcherTest, EveryCallIsAnsweredExactlyOnce) {
  for (const char* name : {"on_caller", "on_runtime", "throws_text", "nope"})
    call(name);
  // call() returns at the first answer and cannot notice a second, so the total is read only after
  // the runtime is shut down: four calls, four answers.
  runtime_.shutdown();
  EXPECT_EQ(*answers_, 4);
}

TEST(CommandReply, ADroppedReplyRejectsAndALaterAnswerIsIgnored) {
  // Lives outside both blocks because a reply may still call back from its destructor. The first
  // block adds a rejection that way; the second adds only the answer 1, as 2 and the destructor
  // come too late.
  std::vector<Answer> seen;
  {
    CommandReply reply([&](bool ok, const Json& v) { seen.push_back({ok, v}); });
  }
  {
    CommandReply reply([&](bool ok, const Json& v) { seen.push_back({ok, v}); });
    reply.answer(Json(1));
    reply.answer(Json(2));
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].ok);
  EXPECT_TRUE(seen[1].ok);
  EXPECT_EQ(seen[1].value, Json(1));
}

TEST(CommandRegistry, RefusesASecondCommandOfOneName) {
  CommandRegistry registry;
  auto body = [](const CommandArgs&, AppContext&) -> CommandResult { return Json(); };
  EXPECT_TRUE(registry.add({"lock", Runs::on_runtime, FailureForm::text, body}));
  // A different Runs value does not make it another command: the name alone decides, and the first
  // entry stays.
  EXPECT_FALSE(registry.add({"lock", Runs::on_caller, FailureForm::text, body}));
  EXPECT_EQ(registry.size(), 1u);
}

}  // namespace
}  // namespace veltrin
