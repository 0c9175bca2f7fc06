// Events of an in-process run, kept for the test to look at.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/event_sink.h"
#include "util/json.h"

namespace veltrin::testing {

class RecordingEvents final : public EventSink {
 public:
  using Hook = std::function<void(std::string_view name, const Json& payload)>;

  void emit(std::string_view name, const Json& payload) override {
    Hook hook;
    {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(name), payload);
      hook = hook_;
    }
    if (hook) hook(name, payload);
  }

  // Runs on the emitting thread after each event is recorded.
  void on_emit(Hook hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& event : events_)
      out.push_back(event.first);
    return out;
  }

  // Without the progress events (names ending in "-progress"), in order.
  std::vector<std::string> outcome_names() const {
    auto all = names();
    std::erase_if(all, [](const std::string& name) { return name.ends_with("-progress"); });
    return all;
  }

  // The payloads of that name, in order.
  std::vector<Json> all(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& [event, payload] : events_) {
      if (event == name) out.push_back(payload);
    }
    return out;
  }

  Json last(std::string_view name) const {
    std::lock_guard lock(mutex_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return Json();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
  Hook hook_;
};

}  // namespace veltrin::testing
