#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin {

// Member order is kept as written: payloads and files come out in the order the code builds them.
using Json = nlohmann::ordered_json;

// Arrays and objects may nest this deep and no deeper. Copying, comparing and writing a value
// recurse once per level, so a deeper text would end the process on a stack overflow.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Fails with "JSON nested deeper than 256 levels at byte <offset>" when arrays and objects
// outside strings nest deeper than `max_depth`. Looks at the brackets only, in one pass without
// recursion, so it can run before any parser builds anything; a text that is not JSON may pass.
std::expected<void, std::string> check_json_depth(std::string_view text,
                                                  std::size_t max_depth = kMaxJsonDepth);

// Never throws: a syntax error or a text nested too deep comes back as its description, in
// which the token the parser stopped at is cut to a few hundred characters.
std::expected<Json, std::string> parse_json(std::string_view text);

// The value with the members of every object in ascending byte order of their names, for
// payloads whose members are listed so.
Json with_sorted_keys(const Json& value);

// Compact text; invalid UTF-8 in a string is replaced rather than thrown on.
std::string dump_json(const Json& value);
// Indented by two spaces, as the program's own files are.
std::string dump_json_pretty(const Json& value);

// What a reader says when a value has the wrong JSON type: "invalid type: <found>, expected
// <expected>". Texts are described by kind only, never by content, because argument values can
// be credentials.
std::string invalid_type_text(const Json& found, std::string_view expected);
std::string describe_json_kind(const Json& value);

// Reads a record sent as a JSON object (fields by name, other keys ignored) or as an array of its
// fields in order; fields from `required` on may be missing. `set` stores field i.
using JsonFieldSetter = std::function<std::expected<void, std::string>(std::size_t, const Json&)>;
std::expected<void, std::string> read_json_record(const Json& value, std::string_view type_name,
                                                  std::span<const std::string_view> fields,
                                                  std::size_t required, const JsonFieldSetter& set);

// Readers of one JSON value with the texts of the command frame, for the frame itself and for
// every record reader.
std::expected<std::string, std::string> json_to_text(const Json& value);
std::expected<bool, std::string> json_to_boolean(const Json& value);
std::expected<std::uint64_t, std::string> json_to_unsigned(const Json& value, std::uint64_t max,
                                                           std::string_view type_name);
std::expected<std::vector<std::string>, std::string> json_to_text_list(const Json& value);

}  // namespace veltrin
