#include "util/echo.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "util/text.h"

namespace veltrin {
namespace {

// The length of the well-formed UTF-8 sequence at `i`, or 1 for a byte that starts none.
std::size_t sequence_size(std::string_view text, std::size_t i) {
  return std::max<std::size_t>(decode_utf8_at(text, i).length, 1);
}

}  // namespace

std::size_t utf8_prefix_size(std::string_view text, std::size_t max_chars) {
  std::size_t end = 0;
  for (std::size_t chars = 0; chars < max_chars && end < text.size(); ++chars)
    end += sequence_size(text, end);
  return end;
}

std::string echo_text(std::string_view text, std::size_t max_chars) {
  const std::size_t end = utf8_prefix_size(text, max_chars);
  if (end == text.size()) return std::string(text);
  return fmt::format("{}…({} bytes)", text.substr(0, end), text.size());
}

std::string echo_path(const std::filesystem::path& path, std::size_t max_chars) {
  return echo_text(path.native(), max_chars);
}

}  // namespace veltrin
