/*
 * Picks a name for the device from the first source that gives more than white space, the
 * environment before the system, and ends in a fixed text so the result is never empty.
 */
#include "platform/computer_name.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace veltrin::platform {
namespace {

bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

std::optional<std::string> env_name(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || is_blank(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> host_name() {
  // Zeroed, with the last byte held back from gethostname, so the text ends in NUL even when the
  // name fills the rest.
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
  std::string name(buffer);
  if (is_blank(name)) return std::nullopt;
  return name;
}

}  // namespace

std::string computer_name() {
  if (auto name = env_name("COMPUTERNAME")) return *name;
  if (auto name = env_name("HOSTNAME")) return *name;
  if (auto name = host_name()) return *name;
  return "桌面设备";
}

}  // namespace veltrin::platform
