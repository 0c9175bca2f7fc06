#pragma once

#include <expected>
#include <string_view>

#include "backend/api_refusal.h"
#include "util/json.h"

namespace veltrin::dev {

// An account's company record as the page reads it: all seven keys, each a text ("" when
// unknown), from the stored JSON text ("" when none).
Json company_record(std::string_view stored);
// The stored record with the keys that `changes` names replaced; other keys are ignored.
std::expected<Json, ApiRefusal> merged_company(std::string_view stored, const Json& changes);

}  // namespace veltrin::dev
