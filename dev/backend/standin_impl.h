// The backup service stand-in's state and handlers, shared by its route files. Private to
// dev/backend.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/api_json.h"
#include "backend/backend_standin.h"
#include "backend/backend_store.h"
#include "backend/challenges.h"
#include "backend/device_proof.h"
#include "backend/retention_summary.h"
#include "backend/session_token.h"
#include "backend/test_switches.h"
#include "common/answer_latency.h"
#include "common/request_log.h"

namespace veltrin::dev {

using Clock = std::chrono::system_clock;

// The page ends the session on this refusal text.
inline constexpr const char* kNotLoggedIn = "未登录";
inline constexpr const char* kBadCode = "验证码错误或已过期";
inline constexpr const char* kPhoneTaken = "该手机号已注册";
// The page drops its cached challenge on a refusal that names the token.
inline constexpr const char* kStaleChallenge = "二次验证令牌无效或已过期，请重新验证";
inline constexpr const char* kDeviceRevoked = "设备已停用";
// What the page calls a device that has not told its name.
inline constexpr const char* kDefaultDeviceName = "桌面设备";

struct Session {
  SessionClaims claims;
  std::string token;
};

struct LoginDevice {
  std::string installation_id;
  std::string public_key;
};

// What an SMS code was sent for; a code is good only for its own purpose.
enum class CodePurpose { login, register_account, challenge, phone_change };

struct SmsCode {
  std::string code;
  Clock::time_point expires;
};

// An account's pending move to another phone; a newer request replaces it.
struct PhoneChange {
  std::string request_id;
  std::string new_phone;
};

// A canned answer for an upload action.
struct UploadFault {
  std::string action;
  int status;
  std::string body;
  std::string content_type;
  std::uint64_t times;
  std::optional<std::string> key;  // only the action on this object key; any when absent
};

struct BackendStandIn::Impl {
  Impl(BackendConfig config, StorageStandIn& storage, CaptchaStandIn* captcha,
       WebhookReceiver* webhooks, std::unique_ptr<BackendStore> store)
      : config(std::move(config)),
        storage(storage),
        captcha(captcha),
        webhooks(webhooks),
        latency(this->config.latency),
        store(std::move(store)) {}

  BackendConfig config;
  StorageStandIn& storage;
  CaptchaStandIn* captcha;
  WebhookReceiver* webhooks;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  AnswerLatency latency;  // waited out before the lock below, so answers wait side by side

  // Devices' public keys as last read from the store under the lock, by user and device id: for
  // checking a request's device proof before the lock, which the handler then checks again.
  std::mutex device_keys_mutex;
  std::map<std::pair<std::string, std::string>, std::vector<std::uint8_t>> device_keys;

  std::mutex mutex;  // every handler holds it, so the state below needs no more care
  // Ends stalls when the service stops or a test lowers the stall to 0.
  std::condition_variable stall_end;
  bool stopping = false;
  std::uint64_t stalled = 0;  // requests waiting out a stall now
  // Raised whenever a test replaces the per-endpoint stalls, which ends the waits on them.
  std::uint64_t stall_rules_version = 0;
  std::unique_ptr<BackendStore> store;
  std::map<std::pair<CodePurpose, std::string>, SmsCode> pending_codes;
  std::map<std::string, std::string> last_codes;
  Challenges challenges;
  TestSwitches switches;
  // Whether `switches` act before routes: set by every handler as it ends, read without the lock.
  std::atomic<bool> gate_armed = false;
  std::vector<TemporaryCredentials> issued;
  std::vector<UploadFault> faults;
  std::map<std::string, RetentionSetting> retention_settings;  // by user id
  std::map<std::string, PhoneChange> phone_changes;            // by user id
  // Bytes of uploads opening now, by user id: checked against the quota but not yet in the store.
  std::map<std::string, std::uint64_t> opening_bytes;
  // Uploads whose storage completion runs now, without the lock; others wait for it to end.
  std::set<std::string> finishing_uploads;
  std::condition_variable upload_finished;
  Json update_offer = nullptr;  // null: no update
  RequestLog mails;             // failure mails, as received

  RequestLog recorded;

  void install_routes();
  bool gate(const httplib::Request& req, httplib::Response& res);
  void record(const httplib::Request& req, const httplib::Response& res);
  void record_dropped(const httplib::Request& req);

  // The lock the handler on this thread holds, for unlocked().
  static thread_local std::unique_lock<std::mutex>* held_lock;
  // The claims of this thread's request's bearer token as verify_ahead read them, but for their
  // expiry, which authorise checks at its own time. Emptied as the request's handler ends.
  struct ClaimsAhead {
    std::string token;
    std::optional<SessionClaims> claims;
  };
  static thread_local ClaimsAhead claims_ahead;

  template <typename Handler>
  auto locked(Handler handler) {
    return [this, handler](const httplib::Request& req, httplib::Response& res) {
      VerifiedAhead ahead;
      const BodyReadAhead body(req);
      verify_ahead(req);
      ahead.record_until_here();
      std::unique_lock lock(mutex);
      held_lock = &lock;
      handler(req, res);
      gate_armed = switches.act_before_routes();
      held_lock = nullptr;
      claims_ahead = {};
    };
  }
  // Runs `f` with the lock released, from inside a locked handler. For the storage's own work
  // (folders, files, renames), which takes the storage's locks and the disk's time: the other
  // requests need none of it. Whatever `f` leaves true of the state must be checked again after.
  template <typename F>
  decltype(auto) unlocked(F&& f) {
    struct Relock {
      std::unique_lock<std::mutex>* lock;
      ~Relock() { lock->lock(); }
    } relock{held_lock};
    relock.lock->unlock();
    return std::forward<F>(f)();
  }
  auto json_route(Outcome (Impl::*handler)(const httplib::Request&)) {
    return locked([this, handler](const httplib::Request& req, httplib::Response& res) {
      reply(res, (this->*handler)(req));
    });
  }

  // The request's signatures, verified before the lock, for the handler's checks to meet again.
  void verify_ahead(const httplib::Request& req);
  std::optional<std::vector<std::uint8_t>> known_device_key(const std::string& user_id,
                                                            const std::string& device_id);
  // The session of the bearer token, its account still there and its device proof good.
  std::expected<Session, ApiRefusal> authorise(const httplib::Request& req);
  // `device`: the session's device as the store has it, if it names one.
  std::expected<void, ApiRefusal> check_proof(const httplib::Request& req, const Session& session,
                                              const std::optional<DeviceRecord>& device);
  // The request's X-Challenge-Token is a valid second factor of the account.
  std::expected<void, ApiRefusal> check_challenge(const httplib::Request& req,
                                                  const std::string& user_id);
  // The registered device that signed the request as a backup client.
  std::expected<DeviceRecord, ApiRefusal> check_backup_client(const httplib::Request& req,
                                                              const Session& session);

  // auth_routes.cpp
  std::string send_code(CodePurpose purpose, const std::string& phone);
  bool take_code(CodePurpose purpose, const std::string& phone, const std::string& code);
  std::expected<std::optional<LoginDevice>, ApiRefusal> login_device(const Json& body,
                                                                     const std::string& phone);
  std::expected<std::string, ApiRefusal> device_for_login(const std::string& user_id,
                                                          const std::optional<LoginDevice>& device);
  std::string session_token(const std::string& user_id, const std::string& device_id);
  Outcome sms_send(const httplib::Request& req);
  Outcome sms_verify(const httplib::Request& req);
  Outcome register_account(const httplib::Request& req);
  Outcome challenge_send(const httplib::Request& req);
  Outcome challenge_verify(const httplib::Request& req);

  // account_routes.cpp
  std::uint64_t storage_limit(const Account& account) const;
  Outcome profile(const httplib::Request& req);
  Outcome update_profile(const httplib::Request& req);
  Outcome wrapped_key(const httplib::Request& req);
  Outcome put_wrapped_key(const httplib::Request& req);
  Outcome recover_wrapped_key(const httplib::Request& req);

  // backup_routes.cpp
  Outcome backup_list(const httplib::Request& req);
  std::expected<Json, ApiRefusal> retention_view(const std::string& user_id);
  Outcome backup_register(const httplib::Request& req);
  // The body's retention tag, after the backup client's signature; none when it has none.
  std::expected<std::optional<RetentionTag>, ApiRefusal> registered_retention(
      const httplib::Request& req, const Session& session, const Json& body);
  Outcome backup_complete(const httplib::Request& req);
  Outcome backup_delete(const httplib::Request& req);

  // device_routes.cpp
  Outcome heartbeat(const httplib::Request& req);
  Outcome device_list(const httplib::Request& req);
  Outcome device_revoke(const httplib::Request& req);

  // phone_routes.cpp
  // The session of a phone change: authorised under the second factor and not switched off.
  std::expected<Session, ApiRefusal> phone_change_session(const httplib::Request& req);
  Outcome phone_send(const httplib::Request& req);
  Outcome phone_confirm(const httplib::Request& req);

  // service_routes.cpp
  Outcome update_check(const httplib::Request& req);
  Outcome notify_backup_failure(const httplib::Request& req);

  // upload_routes.cpp
  Outcome sts(const httplib::Request& req);
  // "" when the account may upload now.
  std::expected<std::string, ApiRefusal> write_block_reason(const std::string& user_id);
  void upload(const httplib::Request& req, httplib::Response& res);
  std::optional<UploadFault> take_fault(const std::string& action, const Json& body);
  std::expected<UploadRecord, ApiRefusal> owned_upload(const Json& body,
                                                       const std::string& user_id);
  Outcome run_action(const std::string& action, const Json& body, const std::string& user_id);
  Outcome init_upload(const Json& body, const std::string& user_id);
  Outcome authorise_part(const Json& body, const std::string& user_id);
  Outcome complete_upload(const Json& body, const std::string& user_id);
  Outcome abort_upload(const Json& body, const std::string& user_id);

  // dev_routes.cpp
  Outcome dev_requests(const httplib::Request& req);
  Outcome dev_storage_requests(const httplib::Request& req);
  Outcome dev_storage_faults(const httplib::Request& req);
  Outcome dev_backend_faults(const httplib::Request& req);
  Outcome dev_put_object(const httplib::Request& req);
  void dev_get_object(const httplib::Request& req, httplib::Response& res);
  Outcome dev_expire_sts(const httplib::Request& req);
  Outcome dev_sms(const httplib::Request& req);
  Outcome dev_switches(const httplib::Request& req);
  Outcome dev_get_switches(const httplib::Request& req);
  Outcome dev_latency(const httplib::Request& req);
  Outcome dev_get_latency(const httplib::Request& req);
  Outcome dev_seed_account(const httplib::Request& req);
  Outcome dev_account(const httplib::Request& req);
  Outcome dev_escrow(const httplib::Request& req);
  Outcome dev_seed_backups(const httplib::Request& req);
  Outcome dev_captcha(const httplib::Request& req);
  Outcome dev_retention(const httplib::Request& req);
  Outcome dev_update_offer(const httplib::Request& req);
  Outcome dev_mail(const httplib::Request& req);
  Outcome dev_webhooks(const httplib::Request& req);
  std::expected<Json, ApiRefusal> account_view(const Account& account);
};

}  // namespace veltrin::dev
