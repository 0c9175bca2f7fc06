/*
 * Turns text into Json and back, and checks values against the shape a caller expects, with
 * failures returned as text. Parsing runs a bracket scan first and the library's parser second.
 * read_json_record walks a record and hands its fields to the caller's setter, while the json_to_*
 * readers check single values and word a wrong type through invalid_type_text. Nothing here keeps
 * state between calls.
 */
#include "util/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "util/echo.h"

namespace veltrin {
namespace {

// nlohmann writes a syntax error as "…; last read: '<token>'", perhaps followed by
// "; expected <what>", and the token can be the whole rest of the text.
std::string parse_failure_text(std::string_view what) {
  constexpr std::string_view kLastRead = "last read: '";
  const auto at = what.find(kLastRead);
  if (at == std::string_view::npos) return echo_text(what, 2 * kEchoChars);
  const std::size_t begin = at + kLastRead.size();
  // Searched from the end, because the token may itself contain this text.
  std::size_t end = what.rfind("'; expected ");
  if (end == std::string_view::npos || end < begin)
    end = what.ends_with('\'') ? what.size() - 1 : what.size();
  // A message that stops right after the opening quote puts end one below begin; raising it gives
  // an empty token and keeps the subtraction below from wrapping.
  if (end < begin) end = begin;
  return fmt::format("{}{}{}", what.substr(0, begin), echo_text(what.substr(begin, end - begin)),
                     what.substr(end));
}

}  // namespace

std::expected<void, std::string> check_json_depth(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // The character after a backslash is skipped, so an escaped quote does not end the string
        // and brackets behind it stay uncounted.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With max_depth 2, `[[[` fails at byte 2, while `[[],[]]` passes because each closer lowers
      // the depth again.
      if (++depth > max_depth) {
        return std::unexpected(
            fmt::format("JSON nested deeper than {} levels at byte {}", max_depth, i));
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Closers at depth 0 are passed over, which keeps the unsigned count from wrapping;
      // rejecting them is left to the parser.
      --depth;
    }
  }
  return {};
}

std::expected<Json, std::string> parse_json(std::string_view text) {
  // This must come before Json::parse, so that no value deeper than the limit is ever built.
  if (auto shallow = check_json_depth(text); !shallow) return std::unexpected(shallow.error());
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return std::unexpected(parse_failure_text(e.what()));
  }
}

std::string dump_json(const Json& value) {
  // -1 asks for a single line without indentation, and false leaves non-ASCII characters
  // unescaped.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_json_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string describe_json_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  return "unknown value";
}

std::string invalid_type_text(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_kind(found), expected);
}

}  // namespace veltrin

namespace veltrin {

// The required fields are the first ones in `fields`, so `required` must not exceed fields.size();
// the last loop indexes by it.
std::expected<void, std::string> read_json_record(const Json& value, std::string_view type_name,
                                                  std::span<const std::string_view> fields,
                                                  std::size_t required,
                                                  const JsonFieldSetter& set) {
  if (value.is_array()) {
    const std::size_t n = value.size();
    if (n < required) {
      return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements",
                                         n, type_name, fields.size()));
    }
    if (n > fields.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", n));
    }
    // A shorter array leaves the trailing optional fields without a call to set. With 3 fields of
    // which 2 are required, lengths 2 and 3 get here, and 1 and 4 are refused above.
    for (std::size_t i = 0; i < n; ++i) {
      if (auto r = set(i, value[i]); !r) return r;
    }
    return {};
  }
  if (!value.is_object()) {
    return std::unexpected(invalid_type_text(value, fmt::format("struct {}", type_name)));
  }
  // set runs as members are met, in the object's own order, and missing fields are looked for only
  // afterwards, so an error can leave the caller's record partly filled.
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, field] : value.items()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (key != fields[i]) continue;
      if (auto r = set(i, field); !r) return r;
      seen[i] = true;
    }
  }
  for (std::size_t i = 0; i < required; ++i) {
    if (!seen[i]) return std::unexpected(fmt::format("missing field `{}`", fields[i]));
  }
  return {};
}

std::expected<std::string, std::string> json_to_text(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type_text(value, "a string"));
  return value.get<std::string>();
}

std::expected<bool, std::string> json_to_boolean(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type_text(value, "a boolean"));
  return value.get<bool>();
}

std::expected<std::uint64_t, std::string> json_to_unsigned(const Json& value, std::uint64_t max,
                                                           std::string_view type_name) {
  // The library counts unsigned numbers as integers too, so this test comes first to keep values
  // above the signed range intact. With max 255, 255 passes and 256 is refused.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= max) return n;
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, type_name));
  }
  if (value.is_number_integer()) {
    // Values built in code rather than parsed keep non-negative numbers signed.
    const auto n = value.get<std::int64_t>();
    // The sign is tested before the cast, which would turn -1 into 18446744073709551615.
    if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, type_name));
  }
  // A floating-point value ends here even when it is whole: 3.0 is a wrong type, not a 3.
  return std::unexpected(invalid_type_text(value, type_name));
}

std::expected<std::vector<std::string>, std::string> json_to_text_list(const Json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type_text(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto text = json_to_text(item);
    // One item that is not a string fails the whole list; no partial result is returned.
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

// Recurses once per nesting level, so the value should be no deeper than kMaxJsonDepth. Array
// items keep their order, but objects inside them are sorted too.
Json with_sorted_keys(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value)
      out.push_back(with_sorted_keys(item));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::string> names;
  for (const auto& [name, member] : value.items())
    names.push_back(name);
  std::ranges::sort(names);
  Json out = Json::object();
  // Json keeps insertion order, so adding the names sorted is what orders the result:
  // `{"b":1,"a":2}` becomes `{"a":2,"b":1}`.
  for (const std::string& name : names)
    out[name] = with_sorted_keys(value.at(name));
  return out;
}

}  // namespace veltrin
