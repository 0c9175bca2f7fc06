#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace veltrin {

// How much of an outside value (a path, a name, an object key, a token the parser choked on) an
// error or log text repeats: enough to recognise it, never so much that one value swamps the
// text it sits in.
inline constexpr std::size_t kEchoChars = 256;

// The text as it is when it has at most `max_chars` characters; otherwise its first `max_chars`
// characters followed by "…(<N> bytes)", N being the whole text's size. Characters are UTF-8
// sequences (a byte that belongs to none counts as one), so a cut never splits one.
std::string echo_text(std::string_view text, std::size_t max_chars = kEchoChars);
std::string echo_path(const std::filesystem::path& path, std::size_t max_chars = kEchoChars);

// Where the first `max_chars` characters end (the size when the text is shorter).
std::size_t utf8_prefix_size(std::string_view text, std::size_t max_chars);

}  // namespace veltrin
