#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace veltrin::log {

enum class Level { info, warn, error };

// One named value of a structured record, rendered as ` name=value` after the message.
struct Field {
  std::string name;
  std::string value;

  Field(std::string name, std::string value) : name(std::move(name)), value(std::move(value)) {}
  Field(std::string name, std::string_view value) : name(std::move(name)), value(value) {}
  // Without this overload a string literal would convert to bool ahead of any string type.
  Field(std::string name, const char* value) : name(std::move(name)), value(value) {}
  Field(std::string name, bool value) : name(std::move(name)), value(value ? "true" : "false") {}
  Field(std::string name, double value);
  // char is left out: a character printed as its code would surprise the reader.
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Field(std::string name, T value)
      : name(std::move(name)), value(std::to_string(value)) {}
};

// Declared at namespace scope by each module; holds only its target so that construction never
// depends on the logging back end being ready.
class Logger {
 public:
  explicit constexpr Logger(std::string_view target) : target_(target) {}

  void log(Level level, std::string_view message, std::initializer_list<Field> fields = {}) const;
  void info(std::string_view message, std::initializer_list<Field> fields = {}) const {
    log(Level::info, message, fields);
  }
  void warn(std::string_view message, std::initializer_list<Field> fields = {}) const {
    log(Level::warn, message, fields);
  }
  void error(std::string_view message, std::initializer_list<Field> fields = {}) const {
    log(Level::error, message, fields);
  }

  constexpr std::string_view target() const { return target_; }

 private:
  std::string_view target_;
};

// The message followed by ` name=value` for each field, in order. Messages and values often
// carry outside text (file names, object keys, answers of the services), so each is cut to
// kRecordValueChars characters (see echo_text) and then made safe for a one-line record: line
// feed, carriage return and tab are written as \n, \r and \t (a backslash and a letter),
// every other C0 control and DEL as \xNN, C1 controls and the Unicode line and paragraph
// separators as \uNNNN, and a byte that is not UTF-8 as \xNN. A name can then never start a
// record of its own.
inline constexpr std::size_t kRecordValueChars = 1024;
std::string record_text(std::string_view message, std::span<const Field> fields);

// The escaping of record_text alone.
std::string escape_for_record(std::string_view text);

// `[YYYY-MM-DD][HH:MM:SS][target][LEVEL] text\n` in UTC.
std::string format_line(std::chrono::system_clock::time_point when, std::string_view target,
                        Level level, std::string_view text);

enum class Console { standard_output, standard_error, none };

struct Config {
  Console console = Console::standard_output;
  std::optional<std::filesystem::path> file;
  std::uint64_t file_cap = 40000;
};

// Sends every later record to the configured console stream and file. May be called again to
// re-target; on failure the previous targets stay in place. Until the first call, and again
// after shutdown(), records go to standard error.
std::expected<void, std::string> init(const Config& config);

// Releases the log file; later records go to standard error.
void shutdown();

// Lives in <local app data>/logs/.
inline constexpr std::string_view kLogFileName = "Veltrin.log";

}  // namespace veltrin::log
