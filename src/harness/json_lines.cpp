#include "harness/json_lines.h"

namespace veltrin::harness {

void JsonLineWriter::write(const Json& line) {
  write_text(dump_json(line));
}

void JsonLineWriter::write_text(std::string text) {
  text += '\n';
  std::lock_guard lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

// The text of {"event": name, "payload": payload}, written without copying the payload into a
// document of its own: a backup emits several events for every file.
void LineEventSink::emit(std::string_view name, const Json& payload) {
  out_.write_text("{\"event\":" + dump_json(Json(name)) + ",\"payload\":" + dump_json(payload) +
                  "}");
}

std::expected<void, std::string> LineNotifier::notify(std::string_view title,
                                                      std::string_view body) {
  out_.write(Json{{"notification", {{"title", title}, {"body", body}}}});
  return {};
}

void PendingCalls::begin() {
  std::lock_guard lock(mutex_);
  ++count_;
}

void PendingCalls::end() {
  std::lock_guard lock(mutex_);
  if (--count_ == 0) idle_.notify_all();
}

void PendingCalls::wait_all() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return count_ == 0; });
}

}  // namespace veltrin::harness
