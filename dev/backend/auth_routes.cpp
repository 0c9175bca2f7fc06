// SMS login, registration and the second factor.

#include <algorithm>
#include <vector>

#include "backend/device_proof.h"
#include "backend/standin_impl.h"
#include "crypto/digest.h"
#include "util/encoding.h"
#include "util/logging.h"

namespace veltrin::dev {
namespace {

const log::Logger kLog{"veltrin_dev::backend"};

constexpr auto kSmsLifetime = std::chrono::minutes(5);
constexpr std::size_t kMaxNickname = 32;
constexpr std::size_t kMaxCompanyName = 128;

// A missing or null purpose means login. A value of another type equals neither word and gets the
// 400, and so does "challenge": those codes come from challenge_send alone.
std::expected<CodePurpose, ApiRefusal> sms_purpose(const Json& body) {
  const Json* purpose = member(body, "purpose");
  if (!purpose || purpose->is_null() || *purpose == "login") return CodePurpose::login;
  if (*purpose == "register") return CodePurpose::register_account;
  return std::unexpected(bad_request("purpose must be \"login\" or \"register\""));
}

// Strips both ends and keeps inner spaces: in " Li Wei " the first kept index is 1 and the last 6,
// so 6 - 1 + 1 = 6 characters remain. Blank text returns early, since substr would throw on npos.
std::string trimmed(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return "";
  return std::string(text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1));
}

// Characters, not bytes: the page counts a Chinese name's characters.
std::size_t utf8_length(std::string_view text) {
  // Counts the bytes that start a character; UTF-8 continuation bytes have the top bits 10 and are
  // skipped. "李a" is four bytes and counts as 2.
  return static_cast<std::size_t>(std::ranges::count_if(
      text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

// Stores a code for the purpose and phone and keeps it per phone to be read back. Another send for
// the same purpose replaces the code and starts its five minutes again, while a code for a
// different purpose stays valid.
std::string BackendStandIn::Impl::send_code(CodePurpose purpose, const std::string& phone) {
  const std::string code = config.sms_code.value_or(random_code());
  pending_codes[{purpose, phone}] = {code, Clock::now() + kSmsLifetime};
  last_codes[phone] = code;
  kLog.info("SMS code for " + phone + ": " + code);
  return code;
}

// Accepts a code once. A wrong code leaves the pending one in place, so the user can try again
// until it expires; a code is already expired at the exact moment of its expiry time.
bool BackendStandIn::Impl::take_code(CodePurpose purpose, const std::string& phone,
                                     const std::string& code) {
  auto pending = pending_codes.find({purpose, phone});
  if (pending == pending_codes.end() || pending->second.expires <= Clock::now() ||
      pending->second.code != code) {
    return false;
  }
  pending_codes.erase(pending);
  // A used code is no longer there to read, so a test waiting for the next one never gets it.
  if (auto last = last_codes.find(phone); last != last_codes.end() && last->second == code) {
    // Reached only when the readable code is the one just used. If a login code was followed by a
    // challenge code for the same phone, using the login code leaves the challenge code readable.
    last_codes.erase(last);
  }
  return true;
}

// Has three results: an empty optional when the client named no device, the device once its key,
// id and signature agree, or a refusal. It stores nothing; device_for_login does the registering.
std::expected<std::optional<LoginDevice>, ApiRefusal> BackendStandIn::Impl::login_device(
    const Json& body, const std::string& phone) {
  const std::vector<std::string> names = {"installationId", "devicePublicKey", "deviceTimestamp",
                                          "deviceSignature"};
  // Looks at presence, not type, so a single field, even a null one, makes the other three
  // required.
  if (std::ranges::none_of(names, [&](const auto& name) { return member(body, name); })) {
    return std::optional<LoginDevice>();
  }
  auto installation_id = text_member(body, names[0]);
  auto public_key = text_member(body, names[1]);
  auto timestamp = text_member(body, names[2]);
  auto signature = text_member(body, names[3]);
  if (!installation_id || !public_key || !timestamp || !signature) {
    return std::unexpected(bad_request("incomplete device identity"));
  }
  auto key = base64_decode(*public_key);
  // An Ed25519 public key is exactly 32 bytes long, so other lengths are refused before the key is
  // used.
  if (!key || key->size() != 32) return std::unexpected(bad_request("invalid device public key"));
  // The installation id has to be the SHA-256 of the key in hex, which ties the id to this key: a
  // client cannot present its own key under another installation's id.
  if (sha256_hex(*key) != *installation_id) {
    return std::unexpected(bad_request("installation id does not match the device key"));
  }
  auto signed_bytes = base64_decode(*signature);
  // A signature that is not valid base64 gets the same 403 as one that does not verify, and
  // testing it first keeps the verification from reading an empty result.
  if (!signed_bytes ||
      !ed25519_verifies(*key, device_login_text(phone, *installation_id, *timestamp),
                        *signed_bytes)) {
    return std::unexpected(ApiRefusal{403, "invalid device signature"});
  }
  return LoginDevice{*installation_id, *public_key};
}

// The session's device id: "" for a login that named no device.
std::expected<std::string, ApiRefusal> BackendStandIn::Impl::device_for_login(
    const std::string& user_id, const std::optional<LoginDevice>& device) {
  if (!device) return std::string();
  // The store answers with the device's id, which is needed to read its record. The status is
  // therefore checked after the registration, and a revoked device is refused here although it
  // could sign its login.
  auto registered = store->register_device(user_id, device->installation_id, device->public_key);
  if (!registered) return std::unexpected(internal(registered.error()));
  auto record = store->device(user_id, *registered);
  if (!record) return std::unexpected(internal(record.error()));
  if (*record && (*record)->status != "active") {
    return std::unexpected(ApiRefusal{403, kDeviceRevoked});
  }
  return std::move(*registered);
}

std::string BackendStandIn::Impl::session_token(const std::string& user_id,
                                                const std::string& device_id) {
  // The session demands device proofs only if it has a device and the configuration asks for them;
  // check_proof reads that flag on later requests. The expiry is rounded down to a whole second,
  // so a session can end a fraction early but not late.
  const SessionClaims claims{
      user_id, device_id, !device_id.empty() && config.device_proof,
      std::chrono::floor<std::chrono::seconds>(Clock::now() + config.session_lifetime)};
  kLog.info("login", {{"userId", user_id}, {"deviceId", device_id}});
  return issue_session_token(claims, config.token_secret);
}

// Sends with or without a captcha parameter: the stand-in checks no captcha.
Outcome BackendStandIn::Impl::sms_send(const httplib::Request& req) {
  auto body = json_body(req);
  if (!body) return std::unexpected(body.error());
  auto phone = text_member(*body, "phone");
  if (!phone || !is_phone(*phone)) return std::unexpected(bad_request("手机号格式不正确"));
  auto purpose = sms_purpose(*body);
  if (!purpose) return std::unexpected(purpose.error());
  // Only a registration code depends on the account: a phone that has one is refused before a code
  // is made. A login code goes out without that lookup.
  if (*purpose == CodePurpose::register_account) {
    auto account = store->account_by_phone(*phone);
    if (!account) return std::unexpected(internal(account.error()));
    if (*account) return std::unexpected(bad_request(kPhoneTaken));
  }
  send_code(*purpose, *phone);
  return Json(nullptr);
}

// Checks the code and the device before it uses the code up, then finds the user, settles the
// device and issues the token. A login without device fields gets a session with an empty device
// id.
Outcome BackendStandIn::Impl::sms_verify(const httplib::Request& req) {
  auto body = json_body(req);
  if (!body) return std::unexpected(body.error());
  auto phone = text_member(*body, "phone");
  auto code = text_member(*body, "code");
  if (!phone || !code) return std::unexpected(bad_request("phone and code are required"));
  // The identity is checked before the code is used up, so a bad signature leaves it valid.
  auto device = login_device(*body, *phone);
  auto pending = pending_codes.find({CodePurpose::login, *phone});
  if (pending == pending_codes.end() || pending->second.expires <= Clock::now() ||
      pending->second.code != *code) {
    return std::unexpected(bad_request(kBadCode));
  }
  // The device's refusal waits until the code has proved right, so a wrong code is reported first.
  // Returning before the erase is what keeps the right code usable.
  if (!device) return std::unexpected(device.error());
  // From here on the code is spent, so a store failure or a revoked device below means that the
  // user needs a new one.
  pending_codes.erase(pending);

  auto user_id = store->user_for_phone(*phone);
  if (!user_id) return std::unexpected(internal(user_id.error()));
  auto device_id = device_for_login(*user_id, *device);
  if (!device_id) return std::unexpected(device_id.error());
  Json data = {{"token", session_token(*user_id, *device_id)}};
  // With this switch on, the login itself counts as the second factor: the client can go to
  // recover_wrapped_key without a round of challenge_send and challenge_verify.
  if (switches.login_challenge) {
    data["challengeToken"] = challenges.issue(*user_id, Clock::now());
    data["challengeExpiresIn"] = kChallengeLifetime.count();
  }
  return data;
}

Outcome BackendStandIn::Impl::register_account(const httplib::Request& req) {
  auto body = json_body(req);
  if (!body) return std::unexpected(body.error());
  auto phone = text_member(*body, "phone");
  auto code = text_member(*body, "code");
  if (!phone || !is_phone(*phone)) return std::unexpected(bad_request("手机号格式不正确"));
  if (!code) return std::unexpected(bad_request(kBadCode));
  // A missing nickname, or one that is no string, becomes "" and is refused like a blank one. The
  // limit applies to the trimmed text.
  const std::string nickname = trimmed(text_member(*body, "nickname").value_or(""));
  if (nickname.empty() || utf8_length(nickname) > kMaxNickname) {
    return std::unexpected(bad_request("请输入昵称"));
  }
  const Json* company_name = member(*body, "companyName");
  // The company name is optional: absent and null both pass. Its length is counted as sent, before
  // the trimming further down.
  if (company_name && !company_name->is_null() &&
      (!company_name->is_string() ||
       utf8_length(company_name->get<std::string>()) > kMaxCompanyName)) {
    return std::unexpected(bad_request("公司名称无效"));
  }
  auto existing = store->account_by_phone(*phone);
  if (!existing) return std::unexpected(internal(existing.error()));
  if (*existing) return std::unexpected(bad_request(kPhoneTaken));
  auto device = login_device(*body, *phone);
  if (!device) return std::unexpected(device.error());
  // Taking the code is the last check, because it uses the code up: bad input, a taken phone or a
  // refused device above leaves it valid for another try.
  if (!take_code(CodePurpose::register_account, *phone, *code)) {
    return std::unexpected(bad_request(kBadCode));
  }

  // Stays an empty text when no name was given; otherwise it holds a JSON record with the name as
  // its one member.
  std::string company;
  if (company_name && company_name->is_string()) {
    company = dump_json(Json{{"companyName", trimmed(company_name->get<std::string>())}});
  }
  auto user_id = store->create_account(*phone, nickname, company);
  if (!user_id) return std::unexpected(internal(user_id.error()));
  // An empty result means that no account was made; it is answered like the earlier lookup that
  // found the phone taken.
  if (!*user_id) return std::unexpected(bad_request(kPhoneTaken));
  auto device_id = device_for_login(**user_id, *device);
  if (!device_id) return std::unexpected(device_id.error());
  kLog.info("account registered", {{"userId", **user_id}});
  return Json{{"token", session_token(**user_id, *device_id)}};
}

Outcome BackendStandIn::Impl::challenge_send(const httplib::Request& req) {
  auto session = authorise(req);
  if (!session) return std::unexpected(session.error());
  auto account = store->account(session->claims.user_id);
  if (!account) return std::unexpected(internal(account.error()));
  if (!*account) return std::unexpected(ApiRefusal{401, "用户不存在"});
  // Claimed after the account is read, so a failed read does not count as a send, and before
  // send_code, so a refused request leaves the pending code as it was.
  if (!challenges.claim_send(session->claims.user_id, Clock::now())) {
    return std::unexpected(ApiRefusal{429, "请求过于频繁，请稍后再试"});
  }
  // The code goes to the phone stored on the account; the request cannot name another.
  send_code(CodePurpose::challenge, (*account)->phone);
  return Json(nullptr);
}

Outcome BackendStandIn::Impl::challenge_verify(const httplib::Request& req) {
  auto session = authorise(req);
  if (!session) return std::unexpected(session.error());
  auto body = json_body(req);
  if (!body) return std::unexpected(body.error());
  auto code = text_member(*body, "code");
  auto account = store->account(session->claims.user_id);
  if (!account) return std::unexpected(internal(account.error()));
  if (!*account) return std::unexpected(ApiRefusal{401, "用户不存在"});
  // A missing code gets the same answer as a wrong one. The code is looked up under the account's
  // present phone, so one sent before the number changed is not found.
  if (!code || !take_code(CodePurpose::challenge, (*account)->phone, *code)) {
    return std::unexpected(bad_request(kBadCode));
  }
  // The token is issued for this user id, and the client sends it back in the X-Challenge-Token
  // header, where check_challenge and recover_wrapped_key test it against the session's user.
  return Json{{"challengeToken", challenges.issue(session->claims.user_id, Clock::now())},
              {"expiresIn", kChallengeLifetime.count()}};
}

}  // namespace veltrin::dev
