#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace veltrin {

// Takes one piece of a text or file being written; a failure ends the writing.
using PieceWriter = std::function<std::expected<void, std::string>(std::string_view)>;

}  // namespace veltrin
