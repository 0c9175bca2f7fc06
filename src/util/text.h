#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace veltrin {

// Strips Unicode White_Space (ASCII blanks and line breaks, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from both ends of UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

// One code point of UTF-8 text; `length` 0 when the byte at the position starts no strict
// (no overlong form, no surrogate, nothing above U+10FFFF) sequence.
struct Utf8CodePoint {
  char32_t code;
  std::size_t length;
};
Utf8CodePoint decode_utf8_at(std::string_view text, std::size_t i);

// The index of the first byte that does not belong to strict UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF), or nullopt.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

// Strips the bytes of `chars` from both ends.
std::string_view trim_chars(std::string_view text, std::string_view chars);

}  // namespace veltrin
