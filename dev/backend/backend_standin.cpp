#include "backend/backend_standin.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "backend/backup_client_signature.h"
#include "backend/cors.h"
#include "backend/device_proof.h"
#include "backend/dropped_connection.h"
#include "backend/standin_impl.h"
#include "common/loopback_server.h"
#include "common/request_headers.h"
#include "util/encoding.h"
#include "util/logging.h"

// Test control routes, answered on loopback only and without authorisation:
//   GET  /__dev/requests               the API requests seen so far, the newest 5,000 (control
//                                      routes and preflights are left out): [{"method", "path"
//                                      (decoded), "target" (as sent, with the query), "headers":
//                                      {lower-case name: value}, "body": standard base64 of the raw
//                                      bytes, "status", "responseError": the envelope's error of a
//                                      refusal}]; status 0: dropped without an answer
//   GET  /__dev/storage/requests       the storage stand-in's own record of requests
//   POST /__dev/storage/faults         the JSON body goes to the storage stand-in's set_faults
//   POST /__dev/backend/faults         [{"action": "init"|"part"|"complete"|"abort", "status": S,
//                                        "body": "...", "contentType": "...", "times": N,
//                                        "key": K}]:
//                                      an upload action that passed its authorisation checks
//                                      gets that answer instead of its work, N times (default 1);
//                                      with "key", only the action on object key K ("*<end>":
//                                      any key that ends so); the list replaces the earlier one
//   POST /__dev/backend/switches       {"next401": N, "recoverRefused": bool, "unreachable": bool,
//                                       "stallSeconds": N, "loginChallenge": bool,
//                                       "failRequests": [...], "dropRequests": [...],
//                                       "stallRequests": [...], "writeBlockReason": "...",
//                                       "stsLifetimeSeconds": N, "deviceListMissing": bool,
//                                       "phoneChangeRefused": bool, "offlineAfterSeconds": N},
//                                      each optional, the others keep their values; answers
//                                      them all:
//                                        next401         the next N API requests are answered
//                                                        401 "未登录" (default 0)
//                                        recoverRefused  the escrowed key is never handed out:
//                                                        403 (default false)
//                                        unreachable     API requests get their connection
//                                                        closed without an answer (default false)
//                                        stallSeconds    API requests wait N seconds before they
//                                                        are handled (default 0); lowering it to
//                                                        0 ends the waits at once
//                                        loginChallenge  the SMS login answers with a challenge
//                                                        token (default true)
//                                        failRequests    [{"method", "path", "status"? (500),
//                                                        "error"? ("请求失败"), "times"?}]: a
//                                                        matching API request is refused with
//                                                        that status and envelope error
//                                        dropRequests    [{"method", "path", "times"?}]: a
//                                                        matching API request gets its
//                                                        connection closed without an answer
//                                        stallRequests   [{"method", "path", "seconds",
//                                                        "times"?}]: a matching API request waits
//                                                        that long, then is handled; replacing
//                                                        the list ends the waits at once
//                                        writeBlockReason  storage credentials carry canWrite
//                                                        false with this reason; "" (default):
//                                                        only a full account ("storage_full")
//                                        stsLifetimeSeconds  storage credentials handed out
//                                                        expire after N seconds; 0 (default):
//                                                        the service's own lifetime (an hour)
//                                        deviceListMissing  the device list answers 404, as a
//                                                        service without one (default false)
//                                        phoneChangeRefused  the phone change (send and
//                                                        confirm) answers 403 "当前账户暂不允许
//                                                        更换手机号" (default false)
//                                        offlineAfterSeconds  an installation whose newest
//                                                        heartbeat is older is "offline" in the
//                                                        device list (default 300)
//                                      In the three lists "path" has no query and a trailing "*"
//                                      matches any rest; an item applies N times (each use counts)
//                                      or, without "times", until its list is replaced (default
//                                      []). Preflights never meet a switch and never use up
//                                      next401.
//   GET  /__dev/backend/switches       the switches as they are, and "stalled": how many
//                                      requests wait out a stall now
//   POST /__dev/latency                {"backend"?: MS, "storage"?: MS}: every API answer of
//                                      the backup service, and every answer of the storage
//                                      stand-in, waits MS milliseconds first (up to a day;
//                                      veltrin-dev's --latency-ms sets both at the start, else
//                                      0); a change applies to the answers waiting now too.
//                                      Control routes never wait. Answers as the GET does
//   GET  /__dev/latency                {"backend": {"ms", "waiting"}, "storage": {"ms",
//                                      "waiting"}}: each latency, and how many answers wait
//                                      it out now
//   POST /__dev/accounts               {"phone", "nickname"?, "company"? (the company record),
//                                       "masterKey"?, "wrappedMasterKey"?, "storageLimit"?}:
//                                      makes or changes the account; answers as the GET does
//   GET  /__dev/accounts?phone=P       {"id", "phone", "previousPhones", "nickname", "company",
//                                       "storageLimit", "storageUsed", "hasEscrowedKey",
//                                       "masterKeyLength", "hasWrappedKey",
//                                       "wrappedMasterKeyLength", "devices": [{"id",
//                                       "installationId", "deviceName"}], "heartbeats"}
//                                      (404 when there is none); never the keys themselves
//   GET  /__dev/escrow?phone=P         {"masterKey", "wrappedMasterKey"}: the escrowed texts, null
//                                      when none
//   POST /__dev/backups                {"phone", "items": [{"fileName", "ossKey", "fileSize"?,
//                                       "partsTotal"?, "status"? ("completed"), "createdAt"?
//                                       (now), "completedAt"? (createdAt when completed),
//                                       "taskId"?, "retention"? {"installationId", "group"}}]}:
//                                      adds backup records (and the account if needed); answers
//                                      {"ids"}
//   POST /__dev/retention              {"phone", "summary"?: {...} | null, "retentionCount"?: N}:
//                                      the backup list's retention summary of the account. It is
//                                      worked out from the completed records (tagged ones per
//                                      device and group, beyond each device's count: its newest
//                                      heartbeat's settings.retentionCount, else N, default 10;
//                                      untagged ones as legacyCompleted); members of "summary"
//                                      replace the worked-out ones (the object replaces the
//                                      earlier one); null: the list answers retention null.
//                                      Nothing is ever removed. Answers {"retention"} as the list
//                                      would
//   POST /__dev/captcha                {"mode": "solve"|"silent"|"missing"}: what the captcha
//                                      stand-in's script does (see captcha/captcha_standin.h)
//   PUT  /__dev/storage/objects?key=K  stores the raw body as object K
//   GET  /__dev/storage/objects?key=K  the raw bytes of object K (404 when there is none)
//   POST /__dev/sts/expire             every storage credential handed out so far expires now
//   GET  /__dev/sms?phone=P            {"phone", "code"}: the last code sent to P, for any
//                                      purpose (a phone change's goes to the new phone), until
//                                      it is used
//   POST /__dev/update-offer           {"version"?, "downloadUrl"?, "notes"?, "mandatory"?, ...}
//                                      | null: what GET /api/app/update-check answers from now
//                                      on, as given (null, the default: no update); answers
//                                      {"offer"}
//   GET  /__dev/mail                   the failure mails accepted so far, oldest first, the
//                                      newest 5,000: each the request body as received
//                                      ({"recipients", "error", "taskId", "failedAt",
//                                      "consecutiveFailures"} or {"recipients", "error",
//                                      "test"}) with "receivedAt" added; nothing is mailed
//   GET  /__dev/webhooks               the requests the webhook receiver (HTTPS, the addresses
//                                      file's "webhook") got, preflights included, oldest first,
//                                      the newest 5,000: [{"method", "path", "target", "headers":
//                                      {lower-case name: value}, "body" (the text as received),
//                                      "receivedAt"}]; 404 when it runs without one
// All but the object read answer in the service's envelope {"success", "data" | "error"}.

namespace veltrin::dev {
namespace {

const log::Logger kLog{"veltrin_dev::backend"};

// Stalled requests hold a worker each; the control routes must still find one free. A client
// keeps 16 files in flight, each of whose three attempts can leave a request stalled here, and a
// cancel then sends an abort for each.
constexpr std::size_t kWorkers = 256;
// A signed time is fresh within the proof window either way, so a nonce can come back for twice
// the window.
constexpr auto kNonceMemory = 2 * kDeviceProofWindow;
// Marks the answer of a request that was dropped, and recorded as such, before the library
// writes it to the dead connection.
constexpr const char* kDroppedMarker = "X-Veltrin-Dev-Dropped";

bool is_api(const httplib::Request& req) {
  return req.path.starts_with("/api/");
}

DeviceProof device_proof_of(const httplib::Request& req) {
  return {req.get_header_value("x-device-timestamp"), req.get_header_value("x-device-nonce"),
          req.get_header_value("x-device-signature")};
}

BackupClientSignature backup_client_signature_of(const httplib::Request& req) {
  return {req.get_header_value("x-backup-client-key"), req.get_header_value("x-backup-client-time"),
          req.get_header_value("x-backup-client-nonce"),
          req.get_header_value("x-backup-client-signature")};
}

std::string upper(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// Kept in memory for the control routes only; the log gets the method, path and status alone,
// since bodies carry codes and the key escrow.
Json request_entry(const httplib::Request& req, const httplib::Response* res) {
  Json entry = {{"method", req.method},
                {"path", req.path},
                {"target", req.target},
                {"headers", headers_json(req.headers)},
                {"body", base64_encode(as_bytes(req.body))},
                {"status", res ? res->status : 0}};
  if (!res) return entry;
  auto answer = parse_json(res->body);
  if (answer && answer->is_object() && answer->value("success", Json()) == Json(false)) {
    entry["responseError"] = answer->value("error", Json());
  }
  return entry;
}

bool has_body(const httplib::Request& req) {
  return req.get_header_value("Transfer-Encoding") == "chunked" ||
         req.get_header_value<std::uint64_t>("Content-Length") > 0;
}

}  // namespace

void BackendStandIn::Impl::install_routes() {
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!gate(req, res)) return httplib::Server::HandlerResponse::Unhandled;
    // Answered before its body was read: the body may still be on its way, and read as the
    // start of the connection's next request. The connection ends with this answer instead.
    if (has_body(req)) res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  });
  // Recorded before the answer goes out, so a test that got its answer finds the record.
  server.set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (is_api(req)) allow_page_origin(req, res);
    record(req, res);
  });

  server.Post("/api/auth/sms-send", json_route(&Impl::sms_send));
  server.Post("/api/auth/sms-verify", json_route(&Impl::sms_verify));
  server.Post("/api/auth/register", json_route(&Impl::register_account));
  server.Post("/api/auth/challenge-send", json_route(&Impl::challenge_send));
  server.Post("/api/auth/challenge-verify", json_route(&Impl::challenge_verify));
  server.Get("/api/user/profile", json_route(&Impl::profile));
  server.Patch("/api/user/profile", json_route(&Impl::update_profile));
  server.Post("/api/user/phone/send", json_route(&Impl::phone_send));
  server.Post("/api/user/phone/confirm", json_route(&Impl::phone_confirm));
  server.Get("/api/user/wrapped-key", json_route(&Impl::wrapped_key));
  server.Put("/api/user/wrapped-key", json_route(&Impl::put_wrapped_key));
  server.Post("/api/user/wrapped-key/recover", json_route(&Impl::recover_wrapped_key));
  server.Get("/api/backup/list", json_route(&Impl::backup_list));
  server.Post("/api/backup/register", json_route(&Impl::backup_register));
  server.Patch("/api/backup/complete", json_route(&Impl::backup_complete));
  server.Delete(R"(/api/backup/([^/]+))", json_route(&Impl::backup_delete));
  server.Post("/api/device/heartbeat", json_route(&Impl::heartbeat));
  server.Get("/api/device/list", json_route(&Impl::device_list));
  // Any id, so that an unknown one gets the service's own answer.
  server.Post(R"(/api/device/(.+)/revoke)", json_route(&Impl::device_revoke));
  server.Get("/api/app/update-check", json_route(&Impl::update_check));
  server.Post("/api/notify/backup-failure", json_route(&Impl::notify_backup_failure));
  server.Post("/api/oss/sts", json_route(&Impl::sts));
  server.Post("/api/oss/upload", locked([this](const httplib::Request& req,
                                               httplib::Response& res) { upload(req, res); }));

  server.Get("/__dev/requests", json_route(&Impl::dev_requests));
  server.Get("/__dev/storage/requests", json_route(&Impl::dev_storage_requests));
  server.Post("/__dev/storage/faults", json_route(&Impl::dev_storage_faults));
  server.Post("/__dev/backend/faults", json_route(&Impl::dev_backend_faults));
  server.Post("/__dev/backend/switches", json_route(&Impl::dev_switches));
  server.Get("/__dev/backend/switches", json_route(&Impl::dev_get_switches));
  server.Post("/__dev/latency", json_route(&Impl::dev_latency));
  server.Get("/__dev/latency", json_route(&Impl::dev_get_latency));
  server.Post("/__dev/accounts", json_route(&Impl::dev_seed_account));
  server.Get("/__dev/accounts", json_route(&Impl::dev_account));
  server.Get("/__dev/escrow", json_route(&Impl::dev_escrow));
  server.Post("/__dev/backups", json_route(&Impl::dev_seed_backups));
  server.Post("/__dev/captcha", json_route(&Impl::dev_captcha));
  server.Post("/__dev/retention", json_route(&Impl::dev_retention));
  server.Put("/__dev/storage/objects", json_route(&Impl::dev_put_object));
  server.Get("/__dev/storage/objects",
             locked([this](const httplib::Request& req, httplib::Response& res) {
               dev_get_object(req, res);
             }));
  server.Post("/__dev/sts/expire", json_route(&Impl::dev_expire_sts));
  server.Get("/__dev/sms", json_route(&Impl::dev_sms));
  server.Post("/__dev/update-offer", json_route(&Impl::dev_update_offer));
  server.Get("/__dev/mail", json_route(&Impl::dev_mail));
  server.Get("/__dev/webhooks", json_route(&Impl::dev_webhooks));
}

// What happens to a request before its route: refusal off loopback, the page's preflights and
// the test switches. True when the request got its answer here.
bool BackendStandIn::Impl::gate(const httplib::Request& req, httplib::Response& res) {
  if (!is_loopback(req.remote_addr)) {
    reply(res, std::unexpected(ApiRefusal{403, "loopback only"}));
    return true;
  }
  if (!is_api(req)) return false;
  latency.wait();
  if (req.method == "OPTIONS") {
    answer_preflight(req, res);
    return true;
  }
  // Unset, as in every run that tests no failure, the switches need not be read under the lock.
  if (!gate_armed.load()) return false;
  std::unique_lock lock(mutex);
  const struct Rearm {
    Impl& impl;
    const std::unique_lock<std::mutex>& lock;
    ~Rearm() {
      if (lock.owns_lock()) impl.gate_armed = impl.switches.act_before_routes();
    }
  } rearm{*this, lock};
  if (switches.unreachable || take_rule(switches.drop_requests, req.method, req.path)) {
    gate_armed = switches.act_before_routes();
    lock.unlock();
    // Recorded first, since a client may read the record as soon as it sees the connection end.
    record_dropped(req);
    res.set_header(kDroppedMarker, "1");
    if (!drop_connection(req)) kLog.warn("cannot drop the connection", {{"path", req.path}});
    return true;
  }
  if (switches.stall_seconds > 0) {
    ++stalled;
    stall_end.wait_for(lock, std::chrono::seconds(switches.stall_seconds),
                       [this] { return stopping || switches.stall_seconds == 0; });
    --stalled;
  }
  if (auto stall = take_rule(switches.stall_requests, req.method, req.path)) {
    ++stalled;
    const std::uint64_t version = stall_rules_version;
    stall_end.wait_for(lock, std::chrono::seconds(stall->seconds),
                       [this, version] { return stopping || stall_rules_version != version; });
    --stalled;
  }
  if (switches.next401 > 0) {
    --switches.next401;
    reply(res, std::unexpected(ApiRefusal{401, kNotLoggedIn}));
    return true;
  }
  if (auto failure = take_rule(switches.fail_requests, req.method, req.path)) {
    reply(res, std::unexpected(ApiRefusal{failure->status, failure->error}));
    return true;
  }
  return false;
}

void BackendStandIn::Impl::record(const httplib::Request& req, const httplib::Response& res) {
  // No method: bytes that could not be read as a request, which no client sent as one.
  if (req.method.empty() || req.path.starts_with("/__dev/") || req.method == "OPTIONS" ||
      res.has_header(kDroppedMarker)) {
    return;
  }
  kLog.info("request", {{"method", req.method}, {"path", req.path}, {"status", res.status}});
  recorded.add(request_entry(req, &res));
}

void BackendStandIn::Impl::record_dropped(const httplib::Request& req) {
  kLog.info("request dropped", {{"method", req.method}, {"path", req.path}});
  recorded.add(request_entry(req, nullptr));
}

std::expected<Session, ApiRefusal> BackendStandIn::Impl::authorise(const httplib::Request& req) {
  constexpr std::string_view kBearer = "Bearer ";
  const std::string header = req.get_header_value("Authorization");
  if (!header.starts_with(kBearer)) return std::unexpected(ApiRefusal{401, kNotLoggedIn});
  std::string token = header.substr(kBearer.size());
  const auto now = Clock::now();
  auto claims = claims_ahead.claims && claims_ahead.token == token
                    ? std::expected<SessionClaims, std::string>(*claims_ahead.claims)
                    : verify_session_token(token, config.token_secret, now);
  if (!claims || claims->expires <= now) return std::unexpected(ApiRefusal{401, kNotLoggedIn});
  auto account = store->account(claims->user_id);
  if (!account) return std::unexpected(internal(account.error()));
  if (!*account) return std::unexpected(ApiRefusal{401, "用户不存在"});
  Session session{std::move(*claims), std::move(token)};
  std::optional<DeviceRecord> device;
  if (!session.claims.device_id.empty()) {
    auto found = store->device(session.claims.user_id, session.claims.device_id);
    if (!found) return std::unexpected(internal(found.error()));
    device = std::move(*found);
    // 401, so that the page ends the session; logging in again is refused too.
    if (device && device->status != "active") {
      return std::unexpected(ApiRefusal{401, kDeviceRevoked});
    }
  }
  if (auto proof = check_proof(req, session, device); !proof) {
    return std::unexpected(proof.error());
  }
  return session;
}

// Every request of a session that demands device proofs carries one, whatever its endpoint; a
// bad proof is 403, never 401, so that a signing fault never looks like an ended session.
std::expected<void, ApiRefusal> BackendStandIn::Impl::check_proof(
    const httplib::Request& req, const Session& session,
    const std::optional<DeviceRecord>& device) {
  if (!session.claims.device_proof) return {};
  for (const char* name : {"x-device-timestamp", "x-device-nonce", "x-device-signature"}) {
    if (!req.has_header(name)) return std::unexpected(ApiRefusal{403, "device proof required"});
  }
  const DeviceProof proof = device_proof_of(req);
  if (!device) return std::unexpected(ApiRefusal{403, "device not registered"});
  auto key = base64_decode(device->public_key);
  if (!key) return std::unexpected(internal("stored device key is damaged"));
  {
    const std::lock_guard keys(device_keys_mutex);
    device_keys[{session.claims.user_id, session.claims.device_id}] = *key;
  }
  auto checked =
      check_device_proof(proof, upper(req.method), req.target, session.token, *key, Clock::now());
  if (!checked) return checked;
  if (!store->claim_nonce(proof.nonce, kNonceMemory)) {
    return std::unexpected(ApiRefusal{403, "device nonce reused"});
  }
  return {};
}

std::expected<void, ApiRefusal> BackendStandIn::Impl::check_challenge(const httplib::Request& req,
                                                                      const std::string& user_id) {
  if (!challenges.valid(req.get_header_value("X-Challenge-Token"), user_id, Clock::now())) {
    return std::unexpected(ApiRefusal{403, kStaleChallenge});
  }
  return {};
}

std::expected<DeviceRecord, ApiRefusal> BackendStandIn::Impl::check_backup_client(
    const httplib::Request& req, const Session& session) {
  for (const char* name : {"x-backup-client-key", "x-backup-client-time", "x-backup-client-nonce",
                           "x-backup-client-signature"}) {
    if (!req.has_header(name)) {
      return std::unexpected(ApiRefusal{403, "backup client signature required"});
    }
  }
  const BackupClientSignature signed_by = backup_client_signature_of(req);
  auto checked = check_backup_client_signature(signed_by, req.method, req.target, session.token,
                                               req.body, Clock::now());
  if (!checked) return std::unexpected(checked.error());
  auto device = store->device_with_key(session.claims.user_id, signed_by.key);
  if (!device) return std::unexpected(internal(device.error()));
  if (!*device) return std::unexpected(ApiRefusal{403, "backup client not registered"});
  if ((*device)->status != "active") return std::unexpected(ApiRefusal{403, kDeviceRevoked});
  // Its own space: a heartbeat's device proof and client signature are checked side by side.
  if (!store->claim_nonce("backup-client:" + signed_by.nonce, kNonceMemory)) {
    return std::unexpected(ApiRefusal{403, "backup client nonce reused"});
  }
  return std::move(**device);
}

void BackendStandIn::Impl::verify_ahead(const httplib::Request& req) {
  constexpr std::string_view kBearer = "Bearer ";
  const std::string header = req.get_header_value("Authorization");
  if (!header.starts_with(kBearer)) return;
  const std::string_view token = std::string_view(header).substr(kBearer.size());
  const auto now = Clock::now();
  if (req.has_header("x-backup-client-signature")) {
    (void)check_backup_client_signature(backup_client_signature_of(req), req.method, req.target,
                                        token, req.body, now);
  }
  auto claims = verify_session_token(token, config.token_secret, now);
  if (!claims) return;
  claims_ahead = {std::string(token), *claims};
  if (!req.has_header("x-device-signature") || !claims->device_proof) return;
  if (auto key = known_device_key(claims->user_id, claims->device_id)) {
    (void)check_device_proof(device_proof_of(req), upper(req.method), req.target, token, *key, now);
  }
}

std::optional<std::vector<std::uint8_t>> BackendStandIn::Impl::known_device_key(
    const std::string& user_id, const std::string& device_id) {
  const std::lock_guard keys(device_keys_mutex);
  auto found = device_keys.find({user_id, device_id});
  if (found == device_keys.end()) return std::nullopt;
  return found->second;
}

thread_local std::unique_lock<std::mutex>* BackendStandIn::Impl::held_lock = nullptr;
thread_local BackendStandIn::Impl::ClaimsAhead BackendStandIn::Impl::claims_ahead;

BackendStandIn::BackendStandIn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BackendStandIn::~BackendStandIn() {
  stop();
}

std::expected<std::unique_ptr<BackendStandIn>, std::string> BackendStandIn::start(
    BackendConfig config, StorageStandIn& storage, CaptchaStandIn* captcha,
    WebhookReceiver* webhooks) {
  std::error_code error;
  std::filesystem::create_directories(config.data_dir, error);
  if (error) return std::unexpected("create " + config.data_dir.string() + ": " + error.message());
  auto store = BackendStore::open(config.data_dir / "backend.sqlite3");
  if (!store) return std::unexpected(store.error());
  auto impl =
      std::make_unique<Impl>(std::move(config), storage, captcha, webhooks, std::move(*store));
  impl->install_routes();
  auto& server = impl->server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  auto bound = serve_on_loopback(server, impl->config.port, impl->thread);
  if (!bound) return std::unexpected(bound.error());
  impl->port = *bound;
  kLog.info("backup service stand-in listening", {{"port", impl->port}});
  return std::unique_ptr<BackendStandIn>(new BackendStandIn(std::move(impl)));
}

int BackendStandIn::port() const {
  return impl_->port;
}

void BackendStandIn::stop() {
  if (!impl_->thread.joinable()) return;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stall_end.notify_all();
  impl_->latency.stop();
  impl_->server.stop();
  impl_->thread.join();
}

}  // namespace veltrin::dev
