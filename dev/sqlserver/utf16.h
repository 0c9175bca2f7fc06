#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// TDS carries every text as UTF-16LE; the stand-in keeps its texts as UTF-8.
namespace veltrin::dev::tds {

// Invalid UTF-8 bytes become U+FFFD.
std::string utf16le_from_utf8(std::string_view text);
// Unpaired surrogates become U+FFFD; an odd last byte is dropped.
std::string utf8_from_utf16le(std::span<const std::uint8_t> bytes);
// The length in UTF-16 code units, as TDS counts characters.
std::size_t utf16_units(std::string_view utf8);

}  // namespace veltrin::dev::tds
