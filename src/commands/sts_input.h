#pragma once

#include <expected>
#include <string>

#include "oss/sts_credentials.h"
#include "util/json.h"

namespace veltrin {

// Reads the object form (unknown keys ignored) or the array form (6 to 8 values in field order).
// Failure texts describe kinds and lengths only, never a credential value.
std::expected<StsInput, std::string> read_sts_input(const Json& value);

}  // namespace veltrin
