#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/json.h"

namespace veltrin {

// What a path, or a name that becomes part of one, is refused with when it holds NUL.
inline constexpr std::string_view kInvalidPathText = "路径包含无效字符";

// True when the text can go to the system whole: the system ends a path at NUL, so a path or
// name holding one would act on another file.
bool is_whole_path_text(std::string_view text);

// A raw byte payload, which the framework allows and no command accepts.
struct RawBytes {
  std::vector<std::uint8_t> bytes;
};

// The page's arguments: a JSON object keyed by camelCase names, or raw bytes.
using Payload = std::variant<Json, RawBytes>;

// Reads a command's data arguments by key. Every failure is the whole rejection text the page
// receives: "invalid args `<key>` for command `<command>`: <reason>".
class CommandArgs {
 public:
  template <typename T>
  using Read = std::expected<T, std::string>;
  template <typename T>
  using RecordReader = std::function<std::expected<T, std::string>(const Json&)>;

  CommandArgs(std::string_view command, const Payload& payload)
      : command_(command), payload_(payload) {}

  std::string_view command() const { return command_; }

  Read<std::string> text(std::string_view key) const;
  Read<std::optional<std::string>> optional_text(std::string_view key) const;
  Read<bool> boolean(std::string_view key) const;
  Read<std::optional<bool>> optional_boolean(std::string_view key) const;
  Read<std::uint32_t> u32(std::string_view key) const;
  Read<std::uint64_t> u64(std::string_view key) const;
  Read<std::vector<std::string>> text_list(std::string_view key) const;

  // A path, or a name that becomes part of one: a text that is not whole (see
  // is_whole_path_text) is refused with `refusal`, the command's own failure; the other
  // failures are those of `text`.
  std::expected<std::string, Json> path(
      std::string_view key, const Json& refusal = Json(std::string(kInvalidPathText))) const;
  std::expected<std::vector<std::string>, Json> path_list(
      std::string_view key, const Json& refusal = Json(std::string(kInvalidPathText))) const;

  template <typename T>
  Read<T> record(std::string_view key, const RecordReader<T>& reader) const {
    return read_required<T>(key, [&](const Json& v) { return reader(v); });
  }
  template <typename T>
  Read<std::optional<T>> optional_record(std::string_view key,
                                         const RecordReader<T>& reader) const {
    return read_optional<T>(key, [&](const Json& v) { return reader(v); });
  }

  static std::string invalid_args_text(std::string_view key, std::string_view command,
                                       std::string_view reason);

 private:
  // The value under `key`: nullptr when absent, or the bytes-payload failure.
  std::expected<const Json*, std::string> lookup(std::string_view key) const;
  std::string missing_text(std::string_view key) const;
  std::string reject(std::string_view key, std::string_view reason) const {
    return invalid_args_text(key, command_, reason);
  }

  template <typename T, typename Convert>
  Read<T> read_required(std::string_view key, Convert&& convert) const {
    auto found = lookup(key);
    if (!found) return std::unexpected(found.error());
    if (*found == nullptr) return std::unexpected(missing_text(key));
    auto value = convert(**found);
    if (!value) return std::unexpected(reject(key, value.error()));
    return std::move(*value);
  }

  // A missing key and JSON null both mean "not given".
  template <typename T, typename Convert>
  Read<std::optional<T>> read_optional(std::string_view key, Convert&& convert) const {
    auto found = lookup(key);
    if (!found) return std::unexpected(found.error());
    if (*found == nullptr || (*found)->is_null()) return std::optional<T>{};
    auto value = convert(**found);
    if (!value) return std::unexpected(reject(key, value.error()));
    return std::optional<T>(std::move(*value));
  }

  std::string_view command_;
  const Payload& payload_;
};

}  // namespace veltrin
