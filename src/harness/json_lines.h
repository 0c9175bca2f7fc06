#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "context/notifier.h"
#include "util/event_sink.h"
#include "util/json.h"

namespace veltrin::harness {

// One JSON document per line on standard output; replies, events and notifications come from
// many threads, so each line is written whole under one lock.
class JsonLineWriter {
 public:
  explicit JsonLineWriter(std::FILE* out) : out_(out) {}
  void write(const Json& line);
  // `text` is one document without its line break.
  void write_text(std::string text);

 private:
  std::mutex mutex_;
  std::FILE* out_;
};

class LineEventSink final : public EventSink {
 public:
  explicit LineEventSink(JsonLineWriter& out) : out_(out) {}
  void emit(std::string_view name, const Json& payload) override;

 private:
  JsonLineWriter& out_;
};

// Records notifications as lines instead of showing them.
class LineNotifier final : public Notifier {
 public:
  explicit LineNotifier(JsonLineWriter& out) : out_(out) {}
  std::expected<void, std::string> notify(std::string_view title, std::string_view body) override;

 private:
  JsonLineWriter& out_;
};

// Counts calls not yet answered, so the harness can wait for them at end of input.
class PendingCalls {
 public:
  void begin();
  void end();
  void wait_all();

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
};

}  // namespace veltrin::harness
