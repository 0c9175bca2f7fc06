/*
 * Trims text and decodes UTF-8 without copying: the trimmed results are views into the caller's
 * text, valid only as long as it is. Two decoders serve different needs. decode_at feeds the
 * white-space trimming, which works inwards from both ends and stops at the first thing that is
 * not white space. The strict decode_utf8_at also refuses overlong forms, surrogates and values
 * out of range, and first_invalid_utf8 walks the text with it.
 */
#include "util/text.h"

#include <array>
#include <cstdint>
#include <optional>

namespace veltrin {
namespace {

bool is_white_space(char32_t c) {
  constexpr std::array<char32_t, 9> singles = {0x20,   0x85,   0xA0,   0x1680, 0x2028,
                                               0x2029, 0x202F, 0x205F, 0x3000};
  if (c >= 0x09 && c <= 0x0D) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  for (char32_t s : singles) {
    if (c == s) return true;
  }
  return false;
}

struct Decoded {
  char32_t code;
  std::size_t length;
};

// The code point starting at `i`; nullopt for a malformed sequence (never white space).
std::optional<Decoded> decode_at(std::string_view text, std::size_t i) {
  const auto lead = static_cast<std::uint8_t>(text[i]);
  std::size_t length = lead < 0x80           ? 1
                       : (lead >> 5) == 0x6  ? 2
                       : (lead >> 4) == 0xE  ? 3
                       : (lead >> 3) == 0x1E ? 4
                                             : 0;
  if (length == 0 || i + length > text.size()) return std::nullopt;
  // The shift leaves the payload bits of the lead byte: for length 3, 0x7F >> 3 is 0x0F, so E3 80
  // 80 starts with 3 and ends as U+3000.
  char32_t code = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<std::uint8_t>(text[i + k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (next & 0x3F);
  }
  return Decoded{code, length};
}

// Where the code point ending just before `end` starts.
std::size_t start_of_last(std::string_view text, std::size_t end) {
  // Needs `end` above 0. It steps back over at most three continuation bytes, the most a sequence
  // can have.
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<std::uint8_t>(text[i]) & 0xC0) == 0x80)
    --i;
  return i;
}

}  // namespace

std::string_view trim_chars(std::string_view text, std::string_view chars) {
  const auto first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto d = decode_at(text, begin);
    if (!d || !is_white_space(d->code)) break;
    begin += d->length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = start_of_last(text, end);
    auto d = decode_at(text, start);
    // The length check catches stray continuation bytes: for a space followed by 0x80, decoding
    // starts at the space and covers one byte of two, so trimming stops.
    if (!d || start + d->length != end || !is_white_space(d->code)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// `i` must be below text.size(), as the lead byte is read unchecked.
Utf8CodePoint decode_utf8_at(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t code = 0;
  char32_t smallest = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, smallest = 0x10000;
  } else {
    return {0, 0};
  }
  if (text.size() - i < length) return {0, 0};
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return {0, 0};
    code = (code << 6) | (next & 0x3F);
  }
  // `smallest` refuses overlong forms: C1 81 decodes to 0x41, below the 0x80 that two bytes must
  // reach.
  if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {0, 0};
  return {code, length};
}

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = decode_utf8_at(text, i).length;
    // Length 0 has to end the loop, since `i` would no longer advance.
    if (length == 0) return i;
    i += length;
  }
  return std::nullopt;
}

}  // namespace veltrin
