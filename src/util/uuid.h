#pragma once

#include <string>
#include <string_view>

namespace veltrin {

// A random UUID version 4 as lower-case hyphenated text.
std::string new_uuid_v4();

// Text in the form `new_uuid_v4` writes: 36 characters, lower-case hex in groups 8-4-4-4-12.
bool is_uuid_text(std::string_view text);

}  // namespace veltrin
