// The account profile and the escrow of its master key.

#include "backend/company_record.h"
#include "backend/standin_impl.h"
#include "util/logging.h"

namespace veltrin::dev {
namespace {

const log::Logger kLog{"veltrin_dev::backend"};

// Pads a short id with zeros on the left to eight characters: "42" gives "VT00000042". An id of
// eight or more characters follows the prefix as it is. The size test comes before the subtraction
// because the sizes are unsigned and 8 minus a larger size would wrap to a huge count.
std::string storage_code(const std::string& user_id) {
  return "VT" + std::string(user_id.size() < 8 ? 8 - user_id.size() : 0, '0') + user_id;
}

}  // namespace

// A limit set on the account wins even when it is 0, since value_or asks only whether one is set;
// the configured quota applies to accounts without one.
std::uint64_t BackendStandIn::Impl::storage_limit(const Account& account) const {
  return account.storage_limit.value_or(config.quota_bytes);
}

Outcome BackendStandIn::Impl::profile(const httplib::Request& req) {
  auto session = authorise(req);
  if (!session) return std::unexpected(session.error());
  const std::string& user_id = session->claims.user_id;
  auto account = store->account(user_id);
  auto usage = store->usage(user_id);
  // Only a failed store read ends here, as a 500. When both reads failed, the account's error is
  // the one reported.
  if (!account || !usage) {
    return std::unexpected(internal(!account ? account.error() : usage.error()));
  }
  // The read worked but found no account. authorise looked the account up too, but this is a
  // separate read, so its result is tested before it is dereferenced below.
  if (!*account) return std::unexpected(ApiRefusal{401, "用户不存在"});
  // Both start as JSON null, so the answer has the two keys for a session without a device as
  // well. The name also stays null when the device has no record or its record has no name.
  Json device_id = nullptr;
  Json device_name = nullptr;
  if (!session->claims.device_id.empty()) {
    device_id = session->claims.device_id;
    auto device = store->device(user_id, session->claims.device_id);
    if (!device) return std::unexpected(internal(device.error()));
    if (*device && (*device)->name) device_name = *(*device)->name;
  }
  // The first star opens the expected, the second the optional. The reference points into
  // `account`, which lives until the answer is built.
  const Account& found = **account;
  // Storage stays where the account began, whatever phone it moved to since.
  const std::string& storage_phone =
      found.previous_phones.empty() ? found.phone : found.previous_phones.front();
  // The escrowed texts stay out of the profile: two flags tell whether they exist, and wrapped_key
  // and recover_wrapped_key hand them out.
  return Json{{"id", found.id},
              {"phone", found.phone},
              {"storagePhone", storage_phone},
              {"previousPhones", found.previous_phones},
              {"deviceId", device_id},
              {"legacyDevice", false},
              {"hasEscrowedKey", !found.master_key.empty()},
              {"hasWrappedKey", !found.wrapped_master_key.empty()},
              {"storageLimit", storage_limit(found)},
              {"storageUsed", usage->used},
              {"storageReserved", usage->reserved},
              {"company", company_record(found.company)},
              {"nickname", found.nickname},
              {"deviceName", device_name},
              {"storageCode", storage_code(found.id)}};
}

// Reads the stored company record, lets merged_company apply the sent changes or refuse them, then
// saves the result. The answer carries the merged record, not the changes as sent.
Outcome BackendStandIn::Impl::update_profile(const httplib::Request& req) {
  auto session = authorise(req);
  if (!session) return std::unexpected(session.error());
  auto body = json_body(req);
  if (!body) return std::unexpected(body.error());
  // Null here means that the key is absent. A "company" sent as JSON null passes this test and is
  // left to merged_company.
  const Json* changes = member(*body, "company");
  if (!changes) return std::unexpected(bad_request("公司信息格式错误"));
  auto account = store->account(session->claims.user_id);
  if (!account) return std::unexpected(internal(account.error()));
  if (!*account) return std::unexpected(ApiRefusal{401, "用户不存在"});
  auto company = merged_company((*account)->company, *changes);
  if (!company) return std::unexpected(company.error());
  AccountChanges update;
  update.company = dump_json(*company);
  if (auto saved = store->update_account(session->claims.user_id, update); !saved) {
    return std::unexpected(internal(saved.error()));
  }
  return Json{{"company", *company}};
}

// A session is enough for the wrapped text, while recover_wrapped_key demands a challenge token as
// well. An account without a wrapped text gets no 404 here.
Outcome BackendStandIn::Impl::wrapped_key(const httplib::Request& req) {
  auto session = authorise(req);
  if (!session) return std::unexpected(session.error());
  auto account = store->account(session->claims.user_id);
  if (!account) return std::unexpected(internal(account.error()));
  if (!*account) return std::unexpected(ApiRefusal{401, "用户不存在"});
  return Json{{"wrappedMasterKey", (*account)->wrapped_master_key}};
}

// The escrow record's texts are kept as sent and never logged.
Outcome BackendStandIn::Impl::put_wrapped_key(const httplib::Request& req) {
  auto session = authorise(req);
  if (!session) return std::unexpected(session.error());
  auto body = json_body(req);
  if (!body) return std::unexpected(body.error());
  auto wrapped = text_member(*body, "wrappedMasterKey");
  auto master = text_member(*body, "masterKey");
  // Both texts must come together and be non-empty, so one request cannot replace half of the
  // pair. A value that is not a string reads as absent and gets the same 400.
  if (!wrapped || wrapped->empty() || !master || master->empty()) {
    return std::unexpected(bad_request("密钥数据不完整"));
  }
  AccountChanges update;
  update.wrapped_master_key = std::move(*wrapped);
  update.master_key = std::move(*master);
  if (auto saved = store->update_account(session->claims.user_id, update); !saved) {
    return std::unexpected(internal(saved.error()));
  }
  kLog.info("key escrowed", {{"userId", session->claims.user_id}});
  return Json(nullptr);
}

// Hands out the master key after a second factor: the header must carry a token that `challenges`
// issued to this user, from challenge_verify or from sms_verify. The token is checked before the
// test switch, so a stale one gets its own message even while recovery is switched off.
Outcome BackendStandIn::Impl::recover_wrapped_key(const httplib::Request& req) {
  auto session = authorise(req);
  if (!session) return std::unexpected(session.error());
  const std::string& user_id = session->claims.user_id;
  if (!challenges.valid(req.get_header_value("X-Challenge-Token"), user_id, Clock::now())) {
    return std::unexpected(ApiRefusal{403, "二次验证已失效，请重新验证"});
  }
  if (switches.recover_refused) {
    return std::unexpected(ApiRefusal{403, "托管密钥暂时无法找回，请联系管理员"});
  }
  auto account = store->account(user_id);
  if (!account) return std::unexpected(internal(account.error()));
  if (!*account) return std::unexpected(ApiRefusal{401, "用户不存在"});
  // An empty stored text means that nothing was escrowed, so the client gets a 404 rather than an
  // empty key.
  if ((*account)->master_key.empty()) return std::unexpected(ApiRefusal{404, "未找到托管密钥"});
  kLog.info("escrowed key handed out", {{"userId", user_id}});
  return Json{{"masterKey", (*account)->master_key}};
}

}  // namespace veltrin::dev
