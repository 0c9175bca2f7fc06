/*
 * Renders log records as single lines and sends them to a console stream, a file, both or neither.
 * A Logger call becomes cut and escaped text in record_text, then write_record stamps it and
 * passes it to the current Dispatcher, whose sinks lay out the line through LineFormatter. One
 * mutex guards both the dispatcher pointer and the writing, so init and shutdown can swap targets
 * while other threads log.
 */
#include "util/logging.h"

#include <fmt/format.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdio>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "util/capped_file_sink.h"
#include "util/echo.h"
#include "util/text.h"

namespace veltrin::log {
namespace {

std::string_view level_text(Level level) {
  switch (level) {
    case Level::info:
      return "INFO";
    case Level::warn:
      return "WARN";
    case Level::error:
      return "ERROR";
  }
  return "INFO";
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::info:
      return spdlog::level::info;
    case Level::warn:
      return spdlog::level::warn;
    case Level::error:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

// Sinks drop everything below info, so only these levels reach the formatter.
Level from_spdlog(spdlog::level::level_enum level) {
  // Anything above err, such as critical, is also shown as ERROR.
  if (level >= spdlog::level::err) return Level::error;
  if (level == spdlog::level::warn) return Level::warn;
  return Level::info;
}

std::string_view to_std(spdlog::string_view_t text) {
  return {text.data(), text.size()};
}
spdlog::string_view_t to_spdlog(std::string_view text) {
  return {text.data(), text.size()};
}

template <typename Out>
void write_line(Out out, std::chrono::system_clock::time_point when, std::string_view target,
                Level level, std::string_view text) {
  using namespace std::chrono;
  // floor rounds toward the past, so the remainder below is never negative, even for times before
  // 1970.
  const auto day = floor<days>(when);
  const year_month_day date{day};
  const hh_mm_ss time{floor<seconds>(when - day)};
  fmt::format_to(out, "[{}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", int{date.year()},
                 unsigned{date.month()}, unsigned{date.day()}, time.hours().count(),
                 time.minutes().count(), time.seconds().count(), target, level_text(level), text);
}

// The target travels in the record's logger name, so one spdlog logger serves every module.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    write_line(fmt::appender(dest), msg.time, to_std(msg.logger_name), from_spdlog(msg.level),
               to_std(msg.payload));
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    // Needed when a logger has several sinks: spdlog gives each its own formatter. LineFormatter
    // has no state, so a fresh one is an exact copy.
    return std::make_unique<LineFormatter>();
  }
};

// spdlog::logger stamps its own name on what it logs; this takes a record already named after
// its target and still gets the logger's level check, flush policy and error catching.
class Dispatcher final : public spdlog::logger {
 public:
  using spdlog::logger::logger;
  // log_it_ is a protected member of spdlog::logger, hence the subclass. The final false says that
  // no backtrace is being collected.
  void write(const spdlog::details::log_msg& msg) { log_it_(msg, should_log(msg.level), false); }
};

std::shared_ptr<Dispatcher> make_dispatcher(Console console, std::shared_ptr<CappedFileSink> file) {
  // Stays empty for Console::none without a file; records are then dropped without an error.
  std::vector<spdlog::sink_ptr> sinks;
  if (console == Console::standard_output) {
    sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  } else if (console == Console::standard_error) {
    sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  }
  if (file) sinks.push_back(std::move(file));
  for (const auto& sink : sinks)
    sink->set_level(spdlog::level::info);

  auto dispatcher = std::make_shared<Dispatcher>("veltrin", sinks.begin(), sinks.end());
  // Comes after the sinks are attached, because set_formatter passes the formatter on to the sinks
  // the logger holds at that moment.
  dispatcher->set_formatter(std::make_unique<LineFormatter>());
  dispatcher->set_level(spdlog::level::info);
  // Info is the lowest level let through, so each accepted record is flushed at once.
  dispatcher->flush_on(spdlog::level::info);
  return dispatcher;
}

struct State {
  std::mutex mutex;
  // Never null, as replacements also come from make_dispatcher; write_record dereferences it
  // unchecked.
  std::shared_ptr<Dispatcher> dispatcher = make_dispatcher(Console::standard_error, nullptr);
};

// Never destroyed: destructors of other static objects may still log on the way out, and every
// record is already flushed, so there is nothing to lose at exit. shutdown() releases the file.
State& state() {
  // Built on first use, so a Logger works even during the construction of other static objects.
  static State* const instance = new State;
  return *instance;
}

void replace_dispatcher(std::shared_ptr<Dispatcher> next) {
  State& s = state();
  // Declared outside the locked block so that the old dispatcher is released after the mutex, and
  // writers do not wait while its file closes.
  std::shared_ptr<Dispatcher> previous;
  {
    std::lock_guard lock(s.mutex);
    previous = std::exchange(s.dispatcher, std::move(next));
  }
  // Dropping the last reference closes the previous file; writers only use it under the lock.
}

void write_record(std::string_view target, Level level, std::string_view text) {
  State& s = state();
  // The mutex is not recursive, so nothing reached from the write below may log through a Logger.
  // The record holds only views of target and text, which suffices because the write finishes
  // before this function returns.
  std::lock_guard lock(s.mutex);
  // Stamped under the lock so that lines in the file keep time order across threads.
  const spdlog::details::log_msg msg(std::chrono::system_clock::now(), spdlog::source_loc{},
                                     to_spdlog(target), to_spdlog(level), to_spdlog(text));
  s.dispatcher->write(msg);
}

}  // namespace

Field::Field(std::string name, double value)
    : name(std::move(name)), value(fmt::format("{}", value)) {}

void Logger::log(Level level, std::string_view message, std::initializer_list<Field> fields) const {
  write_record(target_, level, record_text(message, {fields.begin(), fields.size()}));
}

std::string record_text(std::string_view message, std::span<const Field> fields) {
  // Cutting comes before escaping, so an escape such as \x1b is never split; the escaped text can
  // therefore exceed kRecordValueChars.
  std::string text = escape_for_record(echo_text(message, kRecordValueChars));
  for (const Field& field : fields) {
    text += ' ';
    // Field names are escaped but not cut. Values get no quotes, so a value `a b` under the name
    // `k` reads ` k=a b`.
    text += escape_for_record(field.name);
    text += '=';
    text += escape_for_record(echo_text(field.value, kRecordValueChars));
  }
  return text;
}

// A backslash already in the text is copied unchanged, so the result cannot be reliably turned
// back into the input.
std::string escape_for_record(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto [code, length] = decode_utf8_at(text, i);
    if (length == 0) {
      // Length 0 marks a byte that does not decode; only that byte is consumed, and decoding
      // resumes at the next. The cast to unsigned char keeps 0xFF from being printed as a negative
      // number.
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (code == '\n') {
      out += "\\n";
    } else if (code == '\r') {
      out += "\\r";
    } else if (code == '\t') {
      out += "\\t";
    } else if (code < 0x20 || code == 0x7F) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(code));
    } else if ((code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(code));
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

std::string format_line(std::chrono::system_clock::time_point when, std::string_view target,
                        Level level, std::string_view text) {
  std::string line;
  // Shares write_line with LineFormatter, so both give the same layout. Nothing is escaped here: a
  // line feed in text would split the line.
  write_line(std::back_inserter(line), when, target, level, text);
  return line;
}

std::expected<void, std::string> init(const Config& config) {
  std::shared_ptr<CappedFileSink> file;
  if (config.file) {
    auto opened = CappedFileSink::open(*config.file, config.file_cap);
    // Returning before replace_dispatcher is what leaves the previous targets in use when the file
    // cannot be opened.
    if (!opened) return std::unexpected(opened.error());
    file = std::move(*opened);
  }
  replace_dispatcher(make_dispatcher(config.console, std::move(file)));
  return {};
}

void shutdown() {
  replace_dispatcher(make_dispatcher(Console::standard_error, nullptr));
}

}  // namespace veltrin::log
