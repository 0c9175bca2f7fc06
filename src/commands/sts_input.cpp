/*
 * Turns the page's JSON into an StsInput. read_json_record passes each field to set_field with its
 * index, and that index alone picks the member to fill.
 */
#include "commands/sts_input.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace veltrin {
namespace {

constexpr std::size_t kRequiredFields = 6;
// The order is shared with required_field and optional_field: indexes 0 to 5 are required, 6 and 7
// optional. A new or moved field must be changed in all of them together.
constexpr std::array<std::string_view, 8> kFieldNames = {
    "access_key_id", "access_key_secret", "security_token", "bucket", "region",
    "prefix",        "api_base",          "auth_token"};

std::string* required_field(StsInput& sts, std::size_t index) {
  std::array<std::string*, kRequiredFields> fields = {&sts.access_key_id,  &sts.access_key_secret,
                                                      &sts.security_token, &sts.bucket,
                                                      &sts.region,         &sts.prefix};
  return fields[index];
}

// Index 6 is api_base and any other value gives auth_token, so callers must pass only 6 or 7.
std::optional<std::string>* optional_field(StsInput& sts, std::size_t index) {
  return index == 6 ? &sts.api_base : &sts.auth_token;
}

// Sets field `index` from `value`; optional fields also take null.
std::expected<void, std::string> set_field(StsInput& sts, std::size_t index, const Json& value) {
  if (index < kRequiredFields) {
    if (!value.is_string()) return std::unexpected(invalid_type_text(value, "a string"));
    *required_field(sts, index) = value.get<std::string>();
    return {};
  }
  // Null leaves the optional member unset, just as when the field is left out.
  if (value.is_null()) return {};
  if (!value.is_string()) return std::unexpected(invalid_type_text(value, "a string"));
  *optional_field(sts, index) = value.get<std::string>();
  return {};
}

}  // namespace

std::expected<StsInput, std::string> read_sts_input(const Json& value) {
  StsInput sts;
  auto read =
      read_json_record(value, "StsInput", kFieldNames, kRequiredFields,
                       [&](std::size_t i, const Json& field) { return set_field(sts, i, field); });
  if (!read) return std::unexpected(read.error());
  return sts;
}

}  // namespace veltrin
