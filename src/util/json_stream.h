#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/piece_writer.h"

namespace veltrin {

// Makes element `index` of a long list, or says why it cannot be written.
using ListElement = std::function<std::expected<Json, std::string>(std::size_t index)>;

// The text dump_json_pretty gives for `frame` with its top-level member `list_key` (an empty
// list in `frame`) holding `count` elements, handed to `write` in pieces, an element at a time:
// a record of 100,000 files is never held as one document or one text.
std::expected<void, std::string> write_pretty_with_list(const Json& frame,
                                                        std::string_view list_key,
                                                        std::size_t count,
                                                        const ListElement& element,
                                                        const PieceWriter& write);

}  // namespace veltrin
