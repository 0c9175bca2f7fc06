#include "backend/backend_standin.h"

#include <httplib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "app/logging.h"
#include "backend/api_refusal.h"
#include "backend/backend_store.h"
#include "backend/device_proof.h"
#include "backend/session_token.h"
#include "crypto/digest.h"
#include "util/encoding.h"
#include "util/json.h"
#include "util/random.h"

// Test control routes, answered on loopback only and without authorisation:
//   GET  /__dev/requests               the API requests seen so far (control routes are left out):
//                                      [{"method", "path", "headers": {lower-case name: value},
//                                        "body": standard base64 of the raw bytes, "status"}]
//   GET  /__dev/storage/requests       the storage stand-in's own record of requests
//   POST /__dev/storage/faults         the JSON body goes to the storage stand-in's set_faults
//   POST /__dev/backend/faults         [{"action": "init"|"part"|"complete"|"abort", "status": S,
//                                        "body": "...", "contentType": "...", "times": N}]:
//                                      an upload action that passed its authorisation checks
//                                      gets that answer instead of its work, N times (default 1);
//                                      the list replaces the earlier one
//   PUT  /__dev/storage/objects?key=K  stores the raw body as object K
//   GET  /__dev/storage/objects?key=K  the raw bytes of object K (404 when there is none)
//   POST /__dev/sts/expire             every storage credential handed out so far expires now
//   GET  /__dev/sms?phone=P            {"phone", "code"}: the last code sent to P
// All but the object read answer in the service's envelope {"success", "data" | "error"}.

namespace veltrin::dev {
namespace {

const log::Logger kLog{"veltrin_dev::backend"};

using Clock = std::chrono::system_clock;
using Outcome = std::expected<Json, ApiRefusal>;

constexpr auto kSmsLifetime = std::chrono::minutes(5);
constexpr auto kChallengeLifetime = std::chrono::minutes(5);
constexpr auto kPartUrlLifetime = std::chrono::hours(1);
constexpr std::uint64_t kMaxPartNumber = 10000;
// The page ends the session on this refusal text.
constexpr const char* kNotLoggedIn = "未登录";

ApiRefusal bad_request(std::string error) {
  return {400, std::move(error)};
}

ApiRefusal internal(std::string error) {
  return {500, std::move(error)};
}

std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> buffer(bytes);
  random_fill(buffer);
  return hex_encode(buffer);
}

std::string random_code() {
  std::uint8_t bytes[4];
  random_fill(bytes);
  const std::uint32_t value = (std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                               std::uint32_t{bytes[2]} << 8 | bytes[3]) %
                              1000000;
  std::string code = std::to_string(value);
  return std::string(6 - code.size(), '0') + code;
}

std::string iso_time(Clock::time_point when) {
  const std::time_t seconds = Clock::to_time_t(when);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

bool is_phone(std::string_view text) {
  return text.size() == 11 &&
         std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_loopback(std::string_view address) {
  return address.starts_with("127.") || address == "::1" || address.starts_with("::ffff:127.");
}

// Member reads that never throw, whatever the client sent.
const Json* member(const Json& object, const std::string& name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> text_member(const Json& object, const std::string& name) {
  const Json* value = member(object, name);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::uint64_t> unsigned_member(const Json& object, const std::string& name) {
  const Json* value = member(object, name);
  if (!value || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

std::expected<Json, ApiRefusal> json_body(const httplib::Request& req) {
  auto body = parse_json(req.body);
  if (!body || !body->is_object()) return std::unexpected(bad_request("body is not a JSON object"));
  return std::move(*body);
}

Json envelope(const Outcome& outcome) {
  if (outcome) return Json{{"success", true}, {"data", *outcome}};
  return Json{{"success", false}, {"error", outcome.error().error}};
}

void reply(httplib::Response& res, const Outcome& outcome) {
  res.status = outcome ? 200 : outcome.error().status;
  res.set_content(dump_json(envelope(outcome)), "application/json");
}

std::expected<std::vector<PartRef>, ApiRefusal> parts_member(const Json& body) {
  const Json* parts = member(body, "parts");
  if (!parts || !parts->is_array()) return std::unexpected(bad_request("missing parts list"));
  std::vector<PartRef> refs;
  for (const auto& part : *parts) {
    auto etag = text_member(part, "etag");
    auto number = unsigned_member(part, "partNumber");
    if (!etag || !number || *number > UINT32_MAX) {
      return std::unexpected(bad_request("invalid part in the list"));
    }
    refs.push_back({static_cast<std::uint32_t>(*number), *etag});
  }
  return refs;
}

// A canned answer for an upload action.
struct UploadFault {
  std::string action;
  int status;
  std::string body;
  std::string content_type;
  std::uint64_t times;
};

std::expected<std::vector<UploadFault>, ApiRefusal> read_faults(const Json& list) {
  if (!list.is_array()) return std::unexpected(bad_request("faults must be a list"));
  std::vector<UploadFault> faults;
  for (const auto& item : list) {
    auto action = text_member(item, "action");
    auto status = unsigned_member(item, "status");
    const Json* body = member(item, "body");
    const Json* content_type = member(item, "contentType");
    const Json* times = member(item, "times");
    if (!action ||
        (*action != "init" && *action != "part" && *action != "complete" && *action != "abort")) {
      return std::unexpected(bad_request("fault needs an upload action"));
    }
    if (!status || *status < 100 || *status > 599) {
      return std::unexpected(bad_request("fault needs an HTTP status"));
    }
    if ((body && !body->is_string()) || (content_type && !content_type->is_string()) ||
        (times && (!times->is_number_unsigned() || times->get<std::uint64_t>() == 0))) {
      return std::unexpected(bad_request("invalid fault"));
    }
    faults.push_back({*action, static_cast<int>(*status), body ? body->get<std::string>() : "",
                      content_type ? content_type->get<std::string>() : "application/json",
                      times ? times->get<std::uint64_t>() : 1});
  }
  return faults;
}

Json headers_json(const httplib::Headers& headers) {
  Json out = Json::object();
  for (const auto& [name, value] : headers) {
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;  // the library's own notes, not sent by the client
    }
    std::string lower = name;
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (out.contains(lower)) {
      out[lower] = out[lower].get<std::string>() + ", " + value;
    } else {
      out[lower] = value;
    }
  }
  return out;
}

struct Session {
  SessionClaims claims;
  std::string token;
};

struct LoginDevice {
  std::string installation_id;
  std::string public_key;
};

struct SmsCode {
  std::string code;
  Clock::time_point expires;
};

}  // namespace

struct BackendStandIn::Impl {
  Impl(BackendConfig config, StorageStandIn& storage, std::unique_ptr<BackendStore> store)
      : config(std::move(config)), storage(storage), store(std::move(store)) {}

  BackendConfig config;
  StorageStandIn& storage;
  httplib::Server server;
  std::thread thread;
  int port = 0;

  std::mutex mutex;  // every handler holds it, so the state below needs no more care
  std::unique_ptr<BackendStore> store;
  std::map<std::string, SmsCode> pending_codes;
  std::map<std::string, std::string> last_codes;
  std::vector<TemporaryCredentials> issued;
  std::vector<UploadFault> faults;

  std::mutex record_mutex;
  Json recorded = Json::array();

  void install_routes();
  void record(const httplib::Request& req, const httplib::Response& res);

  template <typename Handler>
  auto locked(Handler handler) {
    return [this, handler](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      handler(req, res);
    };
  }
  auto json_route(Outcome (Impl::*handler)(const httplib::Request&)) {
    return locked([this, handler](const httplib::Request& req, httplib::Response& res) {
      reply(res, (this->*handler)(req));
    });
  }

  std::expected<Session, ApiRefusal> authorise(const httplib::Request& req);
  std::expected<void, ApiRefusal> check_proof(const httplib::Request& req, const Session& session);
  std::expected<std::optional<LoginDevice>, ApiRefusal> login_device(const Json& body,
                                                                     const std::string& phone);
  std::expected<UploadRecord, ApiRefusal> owned_upload(const Json& body,
                                                       const std::string& user_id);
  std::optional<UploadFault> take_fault(const std::string& action);

  Outcome sms_send(const httplib::Request& req);
  Outcome sms_verify(const httplib::Request& req);
  Outcome sts(const httplib::Request& req);
  void upload(const httplib::Request& req, httplib::Response& res);
  Outcome run_action(const std::string& action, const Json& body, const std::string& user_id);
  Outcome init_upload(const Json& body, const std::string& user_id);
  Outcome authorise_part(const Json& body, const std::string& user_id);
  Outcome complete_upload(const Json& body, const std::string& user_id);
  Outcome abort_upload(const Json& body, const std::string& user_id);

  Outcome dev_requests(const httplib::Request& req);
  Outcome dev_storage_requests(const httplib::Request& req);
  Outcome dev_storage_faults(const httplib::Request& req);
  Outcome dev_backend_faults(const httplib::Request& req);
  Outcome dev_put_object(const httplib::Request& req);
  void dev_get_object(const httplib::Request& req, httplib::Response& res);
  Outcome dev_expire_sts(const httplib::Request& req);
  Outcome dev_sms(const httplib::Request& req);
};

void BackendStandIn::Impl::install_routes() {
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (is_loopback(req.remote_addr)) return httplib::Server::HandlerResponse::Unhandled;
    reply(res, std::unexpected(ApiRefusal{403, "loopback only"}));
    return httplib::Server::HandlerResponse::Handled;
  });
  // Recorded before the answer goes out, so a test that got its answer finds the record.
  server.set_post_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { record(req, res); });

  server.Post("/api/auth/sms-send", json_route(&Impl::sms_send));
  server.Post("/api/auth/sms-verify", json_route(&Impl::sms_verify));
  server.Post("/api/oss/sts", json_route(&Impl::sts));
  server.Post("/api/oss/upload", locked([this](const httplib::Request& req,
                                               httplib::Response& res) { upload(req, res); }));

  server.Get("/__dev/requests", json_route(&Impl::dev_requests));
  server.Get("/__dev/storage/requests", json_route(&Impl::dev_storage_requests));
  server.Post("/__dev/storage/faults", json_route(&Impl::dev_storage_faults));
  server.Post("/__dev/backend/faults", json_route(&Impl::dev_backend_faults));
  server.Put("/__dev/storage/objects", json_route(&Impl::dev_put_object));
  server.Get("/__dev/storage/objects",
             locked([this](const httplib::Request& req, httplib::Response& res) {
               dev_get_object(req, res);
             }));
  server.Post("/__dev/sts/expire", json_route(&Impl::dev_expire_sts));
  server.Get("/__dev/sms", json_route(&Impl::dev_sms));
}

void BackendStandIn::Impl::record(const httplib::Request& req, const httplib::Response& res) {
  if (req.path.starts_with("/__dev/")) return;
  kLog.info("request", {{"method", req.method}, {"path", req.path}, {"status", res.status}});
  Json entry = {{"method", req.method},
                {"path", req.path},
                {"headers", headers_json(req.headers)},
                {"body", base64_encode(as_bytes(req.body))},
                {"status", res.status}};
  std::lock_guard lock(record_mutex);
  recorded.push_back(std::move(entry));
}

std::expected<Session, ApiRefusal> BackendStandIn::Impl::authorise(const httplib::Request& req) {
  constexpr std::string_view kBearer = "Bearer ";
  const std::string header = req.get_header_value("Authorization");
  if (!header.starts_with(kBearer)) return std::unexpected(ApiRefusal{401, kNotLoggedIn});
  std::string token = header.substr(kBearer.size());
  auto claims = verify_session_token(token, config.token_secret, Clock::now());
  if (!claims) return std::unexpected(ApiRefusal{401, kNotLoggedIn});
  return Session{std::move(*claims), std::move(token)};
}

std::expected<void, ApiRefusal> BackendStandIn::Impl::check_proof(const httplib::Request& req,
                                                                  const Session& session) {
  if (!session.claims.device_proof) return {};
  for (const char* name : {"x-device-timestamp", "x-device-nonce", "x-device-signature"}) {
    if (!req.has_header(name)) return std::unexpected(ApiRefusal{401, "device proof required"});
  }
  const DeviceProof proof{req.get_header_value("x-device-timestamp"),
                          req.get_header_value("x-device-nonce"),
                          req.get_header_value("x-device-signature")};
  auto key_text = store->device_public_key(session.claims.user_id, session.claims.device_id);
  if (!key_text) return std::unexpected(internal(key_text.error()));
  if (!*key_text) return std::unexpected(ApiRefusal{403, "device not registered"});
  auto key = base64_decode(**key_text);
  if (!key) return std::unexpected(internal("stored device key is damaged"));
  auto checked = check_device_proof(proof, req.path, session.token, *key, Clock::now());
  if (!checked) return checked;
  auto fresh = store->claim_nonce(proof.nonce);
  if (!fresh) return std::unexpected(internal(fresh.error()));
  if (!*fresh) return std::unexpected(ApiRefusal{403, "device nonce reused"});
  return {};
}

std::expected<std::optional<LoginDevice>, ApiRefusal> BackendStandIn::Impl::login_device(
    const Json& body, const std::string& phone) {
  const std::vector<std::string> names = {"installationId", "devicePublicKey", "deviceTimestamp",
                                          "deviceSignature"};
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
  if (!key || key->size() != 32) return std::unexpected(bad_request("invalid device public key"));
  if (sha256_hex(*key) != *installation_id) {
    return std::unexpected(bad_request("installation id does not match the device key"));
  }
  auto signed_bytes = base64_decode(*signature);
  if (!signed_bytes ||
      !ed25519_verifies(*key, device_login_text(phone, *installation_id, *timestamp),
                        *signed_bytes)) {
    return std::unexpected(ApiRefusal{403, "invalid device signature"});
  }
  return LoginDevice{*installation_id, *public_key};
}

Outcome BackendStandIn::Impl::sms_send(const httplib::Request& req) {
  auto body = json_body(req);
  if (!body) return std::unexpected(body.error());
  auto phone = text_member(*body, "phone");
  if (!phone || !is_phone(*phone)) return std::unexpected(bad_request("invalid phone number"));
  const std::string code = config.sms_code.value_or(random_code());
  pending_codes[*phone] = {code, Clock::now() + kSmsLifetime};
  last_codes[*phone] = code;
  kLog.info("SMS code for " + *phone + ": " + code);
  return Json(nullptr);
}

Outcome BackendStandIn::Impl::sms_verify(const httplib::Request& req) {
  auto body = json_body(req);
  if (!body) return std::unexpected(body.error());
  auto phone = text_member(*body, "phone");
  auto code = text_member(*body, "code");
  if (!phone || !code) return std::unexpected(bad_request("phone and code are required"));
  const auto now = Clock::now();
  auto pending = pending_codes.find(*phone);
  if (pending == pending_codes.end() || pending->second.expires <= now ||
      pending->second.code != *code) {
    return std::unexpected(bad_request("invalid or expired code"));
  }
  auto device = login_device(*body, *phone);
  if (!device) return std::unexpected(device.error());
  pending_codes.erase(pending);

  auto user_id = store->user_for_phone(*phone);
  if (!user_id) return std::unexpected(internal(user_id.error()));
  std::string device_id;
  if (*device) {
    auto registered =
        store->register_device(*user_id, (*device)->installation_id, (*device)->public_key);
    if (!registered) return std::unexpected(internal(registered.error()));
    device_id = std::move(*registered);
  }
  const SessionClaims claims{
      *user_id, device_id, !device_id.empty() && config.device_proof,
      std::chrono::floor<std::chrono::seconds>(now + config.session_lifetime)};
  kLog.info("login", {{"userId", *user_id}, {"deviceId", device_id}});
  return Json{{"token", issue_session_token(claims, config.token_secret)},
              {"challengeToken", random_hex(16)},
              {"challengeExpiresIn", std::chrono::seconds(kChallengeLifetime).count()}};
}

Outcome BackendStandIn::Impl::sts(const httplib::Request& req) {
  auto session = authorise(req);
  if (!session) return std::unexpected(session.error());
  TemporaryCredentials credentials{"STS." + random_hex(12), random_hex(20), random_hex(48),
                                   Clock::now() + config.sts_lifetime};
  storage.add_credentials(credentials);
  issued.push_back(credentials);
  return Json{{"accessKeyId", credentials.access_key_id},
              {"accessKeySecret", credentials.access_key_secret},
              {"securityToken", credentials.security_token},
              {"expiration", iso_time(credentials.expires)},
              {"bucket", config.bucket},
              {"region", config.region},
              {"prefix", "users/" + session->claims.user_id + "/"},
              {"canWrite", true},
              {"writeBlockReason", ""},
              {"uploadProtocol", "multipart-quota-v1"}};
}

void BackendStandIn::Impl::upload(const httplib::Request& req, httplib::Response& res) {
  auto session = authorise(req);
  if (!session) return reply(res, std::unexpected(session.error()));
  if (auto proof = check_proof(req, *session); !proof) {
    return reply(res, std::unexpected(proof.error()));
  }
  auto body = json_body(req);
  if (!body) return reply(res, std::unexpected(body.error()));
  auto action = text_member(*body, "action");
  if (!action) return reply(res, std::unexpected(bad_request("missing action")));
  if (auto fault = take_fault(*action)) {
    res.status = fault->status;
    res.set_content(fault->body, fault->content_type);
    return;
  }
  reply(res, run_action(*action, *body, session->claims.user_id));
}

std::optional<UploadFault> BackendStandIn::Impl::take_fault(const std::string& action) {
  auto found = std::ranges::find(faults, action, &UploadFault::action);
  if (found == faults.end()) return std::nullopt;
  UploadFault fault = *found;
  if (--found->times == 0) faults.erase(found);
  return fault;
}

Outcome BackendStandIn::Impl::run_action(const std::string& action, const Json& body,
                                         const std::string& user_id) {
  if (action == "init") return init_upload(body, user_id);
  if (action == "part") return authorise_part(body, user_id);
  if (action == "complete") return complete_upload(body, user_id);
  if (action == "abort") return abort_upload(body, user_id);
  return std::unexpected(bad_request("unknown action"));
}

Outcome BackendStandIn::Impl::init_upload(const Json& body, const std::string& user_id) {
  auto key = text_member(body, "key");
  auto max_bytes = unsigned_member(body, "maxBytes");
  if (!key || key->empty() || !max_bytes) return std::unexpected(bad_request("invalid init"));
  auto usage = store->usage(user_id);
  if (!usage) return std::unexpected(internal(usage.error()));
  // The store counts in signed 64-bit numbers.
  const std::uint64_t quota = std::min<std::uint64_t>(config.quota_bytes, INT64_MAX);
  const std::uint64_t taken = usage->used + usage->reserved;
  if (taken > quota || *max_bytes > quota - taken) {
    return std::unexpected(ApiRefusal{403, "storage quota exceeded"});
  }
  auto upload_id = storage.initiate_multipart(*key);
  if (!upload_id) return std::unexpected(internal("initiate: " + upload_id.error()));
  if (auto added = store->add_upload({*upload_id, user_id, *key, *max_bytes}); !added) {
    return std::unexpected(internal(added.error()));
  }
  kLog.info("upload opened", {{"key", *key}, {"uploadId", *upload_id}, {"maxBytes", *max_bytes}});
  return Json{{"uploadId", *upload_id}};
}

std::expected<UploadRecord, ApiRefusal> BackendStandIn::Impl::owned_upload(
    const Json& body, const std::string& user_id) {
  auto key = text_member(body, "key");
  auto upload_id = text_member(body, "uploadId");
  if (!key || !upload_id) return std::unexpected(bad_request("key and uploadId are required"));
  auto found = store->upload(*upload_id);
  if (!found) return std::unexpected(internal(found.error()));
  if (!*found) return std::unexpected(ApiRefusal{404, "unknown upload"});
  if ((*found)->user_id != user_id) {
    return std::unexpected(ApiRefusal{403, "upload belongs to another account"});
  }
  if ((*found)->key != *key) return std::unexpected(bad_request("key does not match the upload"));
  return std::move(**found);
}

Outcome BackendStandIn::Impl::authorise_part(const Json& body, const std::string& user_id) {
  auto upload = owned_upload(body, user_id);
  if (!upload) return std::unexpected(upload.error());
  if (upload->state != UploadState::open) {
    return std::unexpected(ApiRefusal{409, "upload already finished"});
  }
  auto number = unsigned_member(body, "partNumber");
  auto md5 = text_member(body, "md5");
  if (!number || *number < 1 || *number > kMaxPartNumber || !md5 ||
      !unsigned_member(body, "bytes")) {
    return std::unexpected(bad_request("invalid part"));
  }
  auto digest = base64_decode(*md5);
  if (!digest || digest->size() != 16) return std::unexpected(bad_request("invalid md5"));
  const auto presigned = storage.presign_part(
      upload->key, upload->upload_id, static_cast<std::uint32_t>(*number), *md5, kPartUrlLifetime);
  Json headers = Json::object();
  for (const auto& [name, value] : presigned.headers)
    headers[name] = value;
  return Json{{"url", presigned.url}, {"headers", std::move(headers)}};
}

Outcome BackendStandIn::Impl::complete_upload(const Json& body, const std::string& user_id) {
  auto upload = owned_upload(body, user_id);
  if (!upload) return std::unexpected(upload.error());
  // The client repeats a completion whose answer it did not get.
  if (upload->state == UploadState::completed) return Json(nullptr);
  if (upload->state == UploadState::aborted) {
    return std::unexpected(ApiRefusal{409, "upload was aborted"});
  }
  auto parts = parts_member(body);
  if (!parts) return std::unexpected(parts.error());
  if (auto done = storage.complete_multipart(upload->key, upload->upload_id, *parts); !done) {
    return std::unexpected(bad_request("complete: " + done.error()));
  }
  if (auto finished = store->finish_upload(upload->upload_id, UploadState::completed); !finished) {
    return std::unexpected(internal(finished.error()));
  }
  kLog.info("upload completed", {{"key", upload->key}, {"uploadId", upload->upload_id}});
  return Json(nullptr);
}

Outcome BackendStandIn::Impl::abort_upload(const Json& body, const std::string& user_id) {
  auto upload = owned_upload(body, user_id);
  if (!upload) return std::unexpected(upload.error());
  if (upload->state == UploadState::aborted) return Json(nullptr);
  if (upload->state == UploadState::completed) {
    return std::unexpected(ApiRefusal{409, "upload already completed"});
  }
  if (auto done = storage.abort_multipart(upload->key, upload->upload_id); !done) {
    return std::unexpected(bad_request("abort: " + done.error()));
  }
  if (auto finished = store->finish_upload(upload->upload_id, UploadState::aborted); !finished) {
    return std::unexpected(internal(finished.error()));
  }
  kLog.info("upload aborted", {{"key", upload->key}, {"uploadId", upload->upload_id}});
  return Json(nullptr);
}

Outcome BackendStandIn::Impl::dev_requests(const httplib::Request&) {
  std::lock_guard lock(record_mutex);
  return recorded;
}

Outcome BackendStandIn::Impl::dev_storage_requests(const httplib::Request&) {
  return storage.requests();
}

Outcome BackendStandIn::Impl::dev_storage_faults(const httplib::Request& req) {
  auto faults_json = parse_json(req.body);
  if (!faults_json) return std::unexpected(bad_request(faults_json.error()));
  if (auto set = storage.set_faults(*faults_json); !set) {
    return std::unexpected(bad_request(set.error()));
  }
  return Json(nullptr);
}

Outcome BackendStandIn::Impl::dev_backend_faults(const httplib::Request& req) {
  auto list = parse_json(req.body);
  if (!list) return std::unexpected(bad_request(list.error()));
  auto read = read_faults(*list);
  if (!read) return std::unexpected(read.error());
  faults = std::move(*read);
  return Json(nullptr);
}

Outcome BackendStandIn::Impl::dev_put_object(const httplib::Request& req) {
  const std::string key = req.get_param_value("key");
  if (key.empty()) return std::unexpected(bad_request("key is required"));
  if (auto put = storage.put_object(key, req.body); !put) {
    return std::unexpected(internal(put.error()));
  }
  return Json(nullptr);
}

void BackendStandIn::Impl::dev_get_object(const httplib::Request& req, httplib::Response& res) {
  auto bytes = storage.object(req.get_param_value("key"));
  if (!bytes) return reply(res, std::unexpected(ApiRefusal{404, "no such object"}));
  res.set_content(*bytes, "application/octet-stream");
}

Outcome BackendStandIn::Impl::dev_expire_sts(const httplib::Request&) {
  const auto past = Clock::now() - std::chrono::seconds(1);
  for (auto& credentials : issued) {
    credentials.expires = past;
    storage.add_credentials(credentials);
  }
  return Json{{"expired", issued.size()}};
}

Outcome BackendStandIn::Impl::dev_sms(const httplib::Request& req) {
  const std::string phone = req.get_param_value("phone");
  auto found = last_codes.find(phone);
  if (found == last_codes.end()) return std::unexpected(ApiRefusal{404, "no code sent"});
  return Json{{"phone", phone}, {"code", found->second}};
}

BackendStandIn::BackendStandIn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BackendStandIn::~BackendStandIn() {
  stop();
}

std::expected<std::unique_ptr<BackendStandIn>, std::string> BackendStandIn::start(
    BackendConfig config, StorageStandIn& storage) {
  std::error_code error;
  std::filesystem::create_directories(config.data_dir, error);
  if (error) return std::unexpected("create " + config.data_dir.string() + ": " + error.message());
  auto store = BackendStore::open(config.data_dir / "backend.sqlite3");
  if (!store) return std::unexpected(store.error());
  auto impl = std::make_unique<Impl>(std::move(config), storage, std::move(*store));
  impl->install_routes();
  auto& server = impl->server;
  // Answers go out in more than one write; without this each waits for the client's delayed ACK.
  server.set_tcp_nodelay(true);
  const int wanted = impl->config.port;
  impl->port = wanted == 0 ? server.bind_to_any_port("127.0.0.1")
                           : (server.bind_to_port("127.0.0.1", wanted) ? wanted : -1);
  if (impl->port <= 0) return std::unexpected("cannot listen on 127.0.0.1");
  auto ended = std::make_shared<std::atomic<bool>>(false);
  impl->thread = std::thread([&server, ended] {
    server.listen_after_bind();
    *ended = true;
  });
  // stop() only reaches a server whose accept loop has begun.
  while (!server.is_running() && !*ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kLog.info("backup service stand-in listening", {{"port", impl->port}});
  return std::unique_ptr<BackendStandIn>(new BackendStandIn(std::move(impl)));
}

int BackendStandIn::port() const {
  return impl_->port;
}

void BackendStandIn::stop() {
  if (!impl_->thread.joinable()) return;
  impl_->server.stop();
  impl_->thread.join();
}

}  // namespace veltrin::dev
