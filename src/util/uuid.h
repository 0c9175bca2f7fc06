#pragma once

#include <string>

namespace veltrin {

// A random UUID version 4 as lower-case hyphenated text.
std::string new_uuid_v4();

}  // namespace veltrin
