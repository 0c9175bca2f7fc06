/*
 * Reads typed arguments out of a command's payload and words the errors for those that cannot be
 * read. The typed readers pair a key with a JSON converter and hand both to read_required or
 * read_optional. lookup() tells a payload of raw bytes, which is an error, from a key that is
 * merely absent. The path readers build on the text readers and add a check for NUL characters.
 */
#include "app/command_args.h"

#include <fmt/format.h>

#include <algorithm>

namespace veltrin {

// A std::string can hold a NUL, but C file calls stop at the first one, so "a\0b" would name the
// file "a". Empty text passes.
bool is_whole_path_text(std::string_view text) {
  return text.find('\0') == std::string_view::npos;
}

std::string CommandArgs::invalid_args_text(std::string_view key, std::string_view command,
                                           std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string CommandArgs::missing_text(std::string_view key) const {
  return reject(key, fmt::format("command {} missing required key {}", command_, key));
}

// Gives an error for a bytes payload, nullptr for an absent key, and otherwise a pointer into
// payload_, valid only while that value lives unchanged. A key present with JSON null yields a
// non-null pointer.
std::expected<const Json*, std::string> CommandArgs::lookup(std::string_view key) const {
  if (std::holds_alternative<RawBytes>(payload_)) {
    return std::unexpected(reject(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes "
                         "payload",
                         command_, key)));
  }
  const Json& object = std::get<Json>(payload_);
  // A payload that is no object, such as null or an array, counts as lacking the key.
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end()) return nullptr;
  return &*it;
}

CommandArgs::Read<std::string> CommandArgs::text(std::string_view key) const {
  return read_required<std::string>(key, json_to_text);
}

CommandArgs::Read<std::optional<std::string>> CommandArgs::optional_text(
    std::string_view key) const {
  return read_optional<std::string>(key, json_to_text);
}

CommandArgs::Read<bool> CommandArgs::boolean(std::string_view key) const {
  return read_required<bool>(key, json_to_boolean);
}

CommandArgs::Read<std::optional<bool>> CommandArgs::optional_boolean(std::string_view key) const {
  return read_optional<bool>(key, json_to_boolean);
}

CommandArgs::Read<std::uint32_t> CommandArgs::u32(std::string_view key) const {
  return read_required<std::uint32_t>(
      key, [](const Json& v) -> std::expected<std::uint32_t, std::string> {
        // The limit passed is 4294967295, so that the narrowing cast below loses nothing.
        auto n = json_to_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
        if (!n) return std::unexpected(n.error());
        return static_cast<std::uint32_t>(*n);
      });
}

CommandArgs::Read<std::uint64_t> CommandArgs::u64(std::string_view key) const {
  return read_required<std::uint64_t>(key, [](const Json& v) {
    return json_to_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
  });
}

CommandArgs::Read<std::vector<std::string>> CommandArgs::text_list(std::string_view key) const {
  return read_required<std::vector<std::string>>(key, json_to_text_list);
}

// Fails in two forms: a read error becomes a JSON string, while text with a NUL returns the
// caller's refusal unchanged.
std::expected<std::string, Json> CommandArgs::path(std::string_view key,
                                                   const Json& refusal) const {
  auto read = text(key);
  if (!read) return std::unexpected(Json(read.error()));
  if (!is_whole_path_text(*read)) return std::unexpected(refusal);
  return std::move(*read);
}

std::expected<std::vector<std::string>, Json> CommandArgs::path_list(std::string_view key,
                                                                     const Json& refusal) const {
  auto read = text_list(key);
  if (!read) return std::unexpected(Json(read.error()));
  // One bad entry refuses the whole list; an empty list passes, as all_of is true for no elements.
  if (!std::ranges::all_of(*read, [](const std::string& t) { return is_whole_path_text(t); })) {
    return std::unexpected(refusal);
  }
  return std::move(*read);
}

}  // namespace veltrin
