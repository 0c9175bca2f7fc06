#pragma once

#include <string>
#include <string_view>

namespace veltrin {

// UTF-16 for interfaces that speak it (ODBC's wide calls). A byte that is not UTF-8, and an
// unpaired surrogate, become U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);

}  // namespace veltrin
