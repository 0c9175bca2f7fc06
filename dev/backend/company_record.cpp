/*
 * Reads and updates the company record that is stored as JSON text. Both functions go through
 * kCompanyKeys, so a key must be in that list to be read, changed or kept.
 */
#include "backend/company_record.h"

#include <array>

#include "backend/api_json.h"

namespace veltrin::dev {
namespace {

constexpr std::array<const char*, 7> kCompanyKeys = {
    "companyName", "unifiedSocialCreditCode", "contactName", "contactPhone", "email", "address",
    "industry"};
constexpr std::size_t kMaxField = 512;

}  // namespace

Json company_record(std::string_view stored) {
  auto parsed = parse_json(stored);
  // Text that does not parse, or is no object, reads as a record with seven empty texts.
  const Json saved = parsed && parsed->is_object() ? *parsed : Json::object();
  Json record = Json::object();
  for (const char* key : kCompanyKeys)
    record[key] = text_member(saved, key).value_or("");
  return record;
}

std::expected<Json, ApiRefusal> merged_company(std::string_view stored, const Json& changes) {
  if (!changes.is_object()) return std::unexpected(bad_request("公司信息格式错误"));
  Json record = company_record(stored);
  for (const char* key : kCompanyKeys) {
    const Json* value = member(changes, key);
    if (!value) continue;
    // The limit counts bytes: 170 Chinese characters of three UTF-8 bytes make 510 and pass, 171
    // make 513 and are refused.
    if (!value->is_string() || value->get<std::string>().size() > kMaxField) {
      return std::unexpected(bad_request("公司信息格式错误"));
    }
    record[key] = *value;
  }
  return record;
}

}  // namespace veltrin::dev
