// Moving an account to another phone under the second factor, confirmed by a code sent to the
// new phone.
//
// The account keeps its id, storage and devices; only the phone it logs in with changes. So the
// sessions already handed out stay valid until they expire, and the confirming session gets a
// token of the same account and device.

#include "backend/standin_impl.h"
#include "util/logging.h"

namespace veltrin::dev {
namespace {

const log::Logger kLog{"veltrin_dev::backend"};

constexpr const char* kPhoneChangeRefused = "当前账户暂不允许更换手机号";
constexpr const char* kBadPhone = "手机号格式不正确";
constexpr const char* kStaleRequest = "更换请求无效或已过期，请重新获取验证码";

// A mainland mobile number, as the page accepts it: 1, a digit from 3 to 9, nine more digits.
bool is_mobile(std::string_view text) {
  return is_phone(text) && text[0] == '1' && text[1] >= '3' && text[1] <= '9';
}

}  // namespace

std::expected<Session, ApiRefusal> BackendStandIn::Impl::phone_change_session(
    const httplib::Request& req) {
  auto session = authorise(req);
  if (!session) return std::unexpected(session.error());
  if (auto challenged = check_challenge(req, session->claims.user_id); !challenged) {
    return std::unexpected(challenged.error());
  }
  if (switches.phone_change_refused) return std::unexpected(ApiRefusal{403, kPhoneChangeRefused});
  return session;
}

Outcome BackendStandIn::Impl::phone_send(const httplib::Request& req) {
  auto session = phone_change_session(req);
  if (!session) return std::unexpected(session.error());
  const std::string& user_id = session->claims.user_id;
  auto body = json_body(req);
  if (!body) return std::unexpected(body.error());
  auto new_phone = text_member(*body, "newPhone");
  if (!new_phone || !is_mobile(*new_phone)) return std::unexpected(bad_request(kBadPhone));
  auto holder = store->account_by_phone(*new_phone);
  if (!holder) return std::unexpected(internal(holder.error()));
  if (*holder && (*holder)->id == user_id) {
    return std::unexpected(bad_request("新手机号不能与原手机号相同"));
  }
  if (*holder) return std::unexpected(bad_request(kPhoneTaken));
  const std::string request_id = random_hex(16);
  phone_changes[user_id] = {request_id, *new_phone};
  send_code(CodePurpose::phone_change, *new_phone);
  return Json{{"requestId", request_id}};
}

Outcome BackendStandIn::Impl::phone_confirm(const httplib::Request& req) {
  auto session = phone_change_session(req);
  if (!session) return std::unexpected(session.error());
  const std::string& user_id = session->claims.user_id;
  auto body = json_body(req);
  if (!body) return std::unexpected(body.error());
  auto request_id = text_member(*body, "requestId");
  auto code = text_member(*body, "code");
  auto pending = phone_changes.find(user_id);
  if (!request_id || pending == phone_changes.end() || pending->second.request_id != *request_id) {
    return std::unexpected(bad_request(kStaleRequest));
  }
  const std::string new_phone = pending->second.new_phone;
  if (!code || !take_code(CodePurpose::phone_change, new_phone, *code)) {
    return std::unexpected(bad_request(kBadCode));
  }
  phone_changes.erase(pending);
  auto moved = store->change_phone(user_id, new_phone);
  if (!moved) return std::unexpected(internal(moved.error()));
  // Another account took the phone after the code was sent.
  if (!*moved) return std::unexpected(bad_request(kPhoneTaken));
  kLog.info("phone changed", {{"userId", user_id}});
  return Json{{"token", session_token(user_id, session->claims.device_id)}, {"phone", new_phone}};
}

}  // namespace veltrin::dev
