/*
 * Keeps one desktop entry that starts the program at login, and reads it back to tell whether it
 * still does. Enabling turns the executable and its arguments into one command line and writes a
 * whole new entry. The query parses the file afresh at each call, so a change the desktop makes is
 * seen without any state kept here.
 */
#include "platform/autostart_entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/folders.h"
#include "util/atomic_file.h"
#include "util/file_io.h"
#include "util/text.h"

namespace veltrin::platform {
namespace {

std::string_view trim(std::string_view text) {
  return trim_chars(text, " \t\r");
}

// Desktops read booleans through GLib, which also takes 1 and 0.
bool is_true(std::string_view value) {
  return value == "true" || value == "1";
}
// Not the opposite of is_true: a value such as "yes" fails both tests, so switched_on keeps the
// entry on for either key.
bool is_false(std::string_view value) {
  return value == "false" || value == "0";
}

// The last occurrence of a key wins, and with neither key present the entry counts as on.
bool switched_on(std::string_view content) {
  bool in_main_group = false;
  bool hidden = false;
  bool gnome_enabled = true;
  while (!content.empty()) {
    const auto end = content.find('\n');
    const std::string_view line = trim(content.substr(0, end));
    // A last line without a newline gives npos, and npos + 1 would wrap to 0 and read the same
    // line for ever.
    content = end == std::string_view::npos ? std::string_view{} : content.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    const auto equals = line.find('=');
    if (!in_main_group || equals == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, equals));
    const std::string_view value = trim(line.substr(equals + 1));
    if (key == "Hidden") hidden = is_true(value);
    if (key == "X-GNOME-Autostart-enabled") gnome_enabled = !is_false(value);
  }
  return !hidden && gnome_enabled;
}

bool needs_quotes(std::string_view argument) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  return argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
}

// Quoting as the Exec key defines it, then the escaping every string value gets on top.
std::string exec_argument(std::string_view argument) {
  // Two layers, undone in reverse by the reader: a$b becomes "a\$b" with its quotes, then "a\\$b"
  // in the file; a single backslash ends up as four.
  const bool quoted = needs_quotes(argument);
  std::string out;
  if (quoted) out += '"';
  for (const char c : argument) {
    if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
    // A percent sign starts a field code in Exec, so a literal one is doubled, quoted or not.
    if (c == '%') out += '%';
  }
  if (quoted) out += '"';
  std::string escaped;
  for (const char c : out) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::expected<void, std::string> check_representable(std::string_view what, std::string_view text) {
  // A newline would end the Exec line early. The length 2 is needed because the view would
  // otherwise stop at the NUL.
  if (text.find_first_of(std::string_view("\n\0", 2)) == std::string_view::npos) return {};
  return std::unexpected("cannot start at login: the " + std::string(what) +
                         " contains a newline or NUL character");
}

std::string desktop_entry(std::string_view exec) {
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  text += "Name=" + std::string(kProductName) + "\n";
  text += "Exec=" + std::string(exec) + "\n";
  text += "X-GNOME-Autostart-enabled=true\nTerminal=false\n";
  return text;
}

}  // namespace

AutostartEntry::AutostartEntry(std::filesystem::path entry_file, std::filesystem::path executable,
                               std::vector<std::string> arguments)
    : entry_file_(std::move(entry_file)),
      executable_(std::move(executable)),
      arguments_(std::move(arguments)) {}

std::expected<AutostartEntry, std::string> AutostartEntry::for_current_user() {
  auto config = config_home();
  if (!config) return std::unexpected(config.error());
  std::error_code ec;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("find the running executable: " + ec.message());
  return AutostartEntry(*config / "autostart" / (std::string(kProductName) + ".desktop"),
                        std::move(executable), {"--autostart"});
}

std::expected<bool, std::string> AutostartEntry::is_enabled() const {
  const auto content = read_file_if_present(entry_file_);
  if (!content) return std::unexpected(content.error());
  return content->has_value() && switched_on(**content);
}

// Every text is checked before the disk is touched, so a refusal leaves the present entry as it
// was; a success drops any Hidden key in it.
std::expected<void, std::string> AutostartEntry::enable() const {
  if (auto ok = check_representable("executable path", executable_.native()); !ok) return ok;
  std::string exec = exec_argument(executable_.native());
  for (const auto& argument : arguments_) {
    if (auto ok = check_representable("argument", argument); !ok) return ok;
    exec += ' ';
    exec += exec_argument(argument);
  }

  const auto folder = entry_file_.parent_path();
  std::error_code ec;
  // create_directories also returns false when the folder is already there, so only ec tells a
  // failure.
  if (!folder.empty() && !std::filesystem::create_directories(folder, ec) && ec) {
    return std::unexpected("create folder " + folder.string() + ": " + ec.message());
  }

  return write_file_atomic(entry_file_, desktop_entry(exec));
}

}  // namespace veltrin::platform
