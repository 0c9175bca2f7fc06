/*
 * Converts text between UTF-8 and UTF-16LE and counts UTF-16 units. The two functions that take
 * UTF-8 share one decoding loop, which hands code points to a callback, so the units they produce
 * and count agree, replacement characters included. The opposite direction joins surrogate pairs
 * itself and encodes the result as UTF-8.
 */
#include "sqlserver/utf16.h"

#include "util/text.h"

namespace veltrin::dev::tds {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void put_unit(std::string& out, char32_t unit) {
  out += static_cast<char>(unit & 0xFF);
  out += static_cast<char>((unit >> 8) & 0xFF);
}

void put_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

template <typename Visit>
void for_each_code_point(std::string_view text, Visit visit) {
  for (std::size_t i = 0; i < text.size();) {
    // Length 0 marks bytes that do not decode: one replacement goes out and the loop steps a
    // single byte, so it still ends and resumes at the next byte.
    const Utf8CodePoint point = decode_utf8_at(text, i);
    visit(point.length == 0 ? kReplacement : point.code);
    i += point.length == 0 ? 1 : point.length;
  }
}

}  // namespace

std::string utf16le_from_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for_each_code_point(text, [&](char32_t code) {
    if (code < 0x10000) {
      put_unit(out, code);
      return;
    }
    // Beyond U+FFFF a surrogate pair is needed: U+1F600 leaves 0xF600, whose high ten bits give
    // 0xD83D and low ten 0xDE00.
    code -= 0x10000;
    put_unit(out, 0xD800 | (code >> 10));
    put_unit(out, 0xDC00 | (code & 0x3FF));
  });
  return out;
}

std::string utf8_from_utf16le(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() / 2);
  const std::size_t units = bytes.size() / 2;
  auto unit_at = [&](std::size_t i) -> char32_t { return bytes[2 * i] | (bytes[2 * i + 1] << 8); };
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t unit = unit_at(i);
    // A high surrogate counts only with a low one right behind it; otherwise the next unit is left
    // for its own turn.
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units) {
      const char32_t low = unit_at(i + 1);
      if (low >= 0xDC00 && low < 0xE000) {
        put_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    put_utf8(out, unit >= 0xD800 && unit < 0xE000 ? kReplacement : unit);
  }
  return out;
}

std::size_t utf16_units(std::string_view utf8) {
  std::size_t units = 0;
  for_each_code_point(utf8, [&](char32_t code) { units += code < 0x10000 ? 1 : 2; });
  return units;
}

}  // namespace veltrin::dev::tds
