#pragma once

#include <future>
#include <string>
#include <utility>

#include "app/dispatcher.h"

namespace veltrin::testing {

// Events and notifications that no test looks at.
class NullSink final : public EventSink, public Notifier {
 public:
  void emit(std::string_view, const Json&) override {}
  std::expected<void, std::string> notify(std::string_view, std::string_view) override {
    return {};
  }
};

// Dispatches one call and waits for its answer: {ok, value or error}.
inline std::pair<bool, Json> call_command(Dispatcher& dispatcher, std::string name,
                                          Payload payload = Json::object()) {
  auto answer = std::make_shared<std::promise<std::pair<bool, Json>>>();
  dispatcher.dispatch(CommandCall{std::move(name), std::move(payload),
                                  CommandReply([answer](bool ok, const Json& value) {
                                    answer->set_value({ok, value});
                                  })});
  return answer->get_future().get();
}

}  // namespace veltrin::testing
