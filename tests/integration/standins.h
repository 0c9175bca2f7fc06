// The storage and backup-service stand-ins for the integration tests, in process and over real
// HTTPS and HTTP on loopback.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend_standin.h"
#include "backend/device_proof.h"
#include "commands/sts_input.h"
#include "common/test_ca.h"
#include "crypto/device_identity.h"
#include "oss/oss_client.h"
#include "storage/storage_standin.h"
#include "test_support.h"
#include "util/encoding.h"
#include "util/json.h"
#include "util/random.h"
#include "util/settings_store.h"

namespace veltrin::testing {

// The domain and region go into both the certificate's host pattern and the storage configuration
// in StandIns::start, and the domain reaches the client through its environment as well. All of
// these must agree, or the certificate would name other hosts than the ones requested.
inline const std::string kStandInDomain = "veltrin.test";
inline const std::string kStandInRegion = "cn-hangzhou";
inline const std::string kStandInPhone = "13800000000";
// Given to the backend's configuration and sent again by log_in, so both sides of the login use
// one code.
inline const std::string kStandInSmsCode = "246810";

// The storage stand-in, the device identity's settings and the client's environment, once per
// process: the client reads its environment (and with it the stand-in's port) only once, so
// every suite of the process must use this one. Started at the first use and kept to the end.
class StandIns {
 public:
  // Null when the stand-ins could not start; `error` then says why.
  static StandIns* get(std::string& error) {
    // Static like the instance, because the start is tried only once: after a failure every later
    // call returns null with this same reason. It is declared first because the initializer below
    // writes to it.
    static std::string failure;
    static std::unique_ptr<StandIns> instance = [] {
      auto started = std::unique_ptr<StandIns>(new StandIns);
      if (auto done = started->start(); !done) {
        failure = done.error();
        started.reset();
      }
      return started;
    }();
    error = failure;
    return instance.get();
  }

  // The check is needed because a failed start destroys the object too, possibly before storage_
  // was set.
  ~StandIns() {
    if (storage_) storage_->stop();
  }

  // Dereferenced without a check: get() hands out an object only after start() succeeded, and by
  // then both pointers are set.
  dev::StorageStandIn& storage() const { return *storage_; }
  SettingsStores& settings() const { return *settings_; }

 private:
  StandIns() = default;

  // Stops at the first failure and returns its text, which get() keeps. The environment is filled
  // in two parts, since the storage port and the CA file are known only after the steps between
  // them.
  std::expected<void, std::string> start() {
    set("VELTRIN_PROTECTION_KEY_FILE", (folder_ / "protection.key").string());
    set("XDG_DATA_HOME", (folder_ / "data").string());
    set("LOCALAPPDATA", std::nullopt);
    // The folder is captured by value, so the callback doesn't depend on this object's members.
    settings_ = std::make_unique<SettingsStores>(
        [folder = folder_ / "settings"]() -> std::expected<std::filesystem::path, std::string> {
          return folder;
        });

    auto ca = dev::write_test_ca(folder_ / "ca",
                                 {dev::storage_host_pattern(kStandInRegion, kStandInDomain)});
    if (!ca) return std::unexpected(ca.error());
    dev::StorageConfig config;
    config.data_dir = folder_ / "storage";
    config.domain = kStandInDomain;
    config.region = kStandInRegion;
    config.cert_file = ca->cert_file;
    config.key_file = ca->key_file;
    auto storage = dev::StorageStandIn::start(config);
    if (!storage) return std::unexpected(storage.error());
    storage_ = std::move(*storage);

    set("VELTRIN_STORAGE_DOMAIN", kStandInDomain);
    set("VELTRIN_CONNECT_TO", ":443:127.0.0.1:" + std::to_string(storage_->port()));
    set("VELTRIN_CA_FILE", ca->ca_file.string());
    return {};
  }

  // Keeps the guard in variables_, so it lives as long as this object instead of ending with the
  // call. The guards are held by pointer, so they stay in place when the vector grows.
  void set(std::string name, std::optional<std::string> value) {
    variables_.push_back(std::make_unique<ScopedEnv>(std::move(name), std::move(value)));
  }

  // Members are destroyed in reverse order, so the folder goes last, after the storage, the
  // settings and the variables that refer to paths in it.
  TempDir folder_;
  std::vector<std::unique_ptr<ScopedEnv>> variables_;
  std::unique_ptr<SettingsStores> settings_;
  std::unique_ptr<dev::StorageStandIn> storage_;
};

// One test's backup-service stand-in, a session logged in with the device identity and its
// storage credentials. The storage stand-in is shared, so each test works under keys of its own
// (`key`).
class StandInTest : public ::testing::Test {
 protected:
  // A derived suite can override this and call start(false) for a backend configured without the
  // device proof.
  void SetUp() override { start(true); }

  // Takes the shared storage, then gives the test a backend and a login of its own. A failed
  // ASSERT returns from this function only, so a caller with more setup to do must check for a
  // fatal failure before going on.
  void start(bool device_proof) {
    std::string error;
    stand_ins_ = StandIns::get(error);
    ASSERT_NE(stand_ins_, nullptr) << error;
    // The storage outlives each test, so the faults and recorded requests of an earlier one are
    // replaced here, before this test sends anything.
    ASSERT_TRUE(storage().set_faults(Json::object()).has_value());
    storage().clear_requests();
    // Counts starts over the whole process, so a test repeated in the same run still gets fresh
    // keys: the third start, in test Name of suite Suite, is tagged "Suite.Name.3".
    static int serial = 0;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    tag_ =
        std::string(test->test_suite_name()) + "." + test->name() + "." + std::to_string(++serial);

    dev::BackendConfig config;
    config.data_dir = dir_ / "backend";
    config.sms_code = kStandInSmsCode;
    config.device_proof = device_proof;
    auto backend = dev::BackendStandIn::start(config, storage());
    ASSERT_TRUE(backend.has_value()) << backend.error();
    backend_ = std::move(*backend);
    api_base_ = "http://127.0.0.1:" + std::to_string(backend_->port());
    // The ASSERTs in log_in return from log_in alone; this wrapper makes start() stop as well.
    ASSERT_NO_FATAL_FAILURE(log_in());
  }

  dev::StorageStandIn& storage() const { return stand_ins_->storage(); }
  SettingsStores& settings() const { return stand_ins_->settings(); }

  // Usable only after log_in, which fills in the prefix. No separator is added between prefix and
  // tag, so the prefix is used exactly as the backend gave it.
  std::string key(std::string_view name) const {
    return sts_.prefix + tag_ + "/" + std::string(name);
  }

  // An empty predicate leaves the client without a stop. The explicit moves are needed because a
  // conditional expression doesn't move a local by itself.
  OssClient client(StopPredicate stop = {}) const {
    auto built = OssClient::create(sts_).with_device_signer(make_device_signer(settings()));
    return stop ? std::move(built).with_stop(std::move(stop)) : std::move(built);
  }

  // The answer's "data", or why there is none.
  std::expected<Json, std::string> call_backend(const std::string& method, const std::string& path,
                                                const Json& body = Json::object(),
                                                bool bearer = false) const {
    httplib::Client http("127.0.0.1", backend_->port());
    httplib::Headers headers;
    if (bearer) {
      auto proof = device_proof_headers(method, path);
      if (!proof) return std::unexpected(proof.error());
      headers = std::move(*proof);
    }
    // A GET leaves `body` unsent; every other method name goes out as a POST.
    auto result = method == "GET" ? http.Get(path, headers)
                                  : http.Post(path, headers, dump_json(body), "application/json");
    if (!result) return std::unexpected(path + ": " + httplib::to_string(result.error()));
    auto answer = parse_json(result->body);
    // Only status 200 with a JSON object whose "success" is the boolean true counts. A missing
    // member reads as null and is refused, and so is the text "true".
    if (result->status != 200 || !answer || !answer->is_object() ||
        answer->value("success", Json()) != Json(true)) {
      return std::unexpected(path + " answered " + std::to_string(result->status) + ": " +
                             result->body);
    }
    // An answer without "data" is still a success and gives null, so callers that need members
    // must look for them.
    return answer->value("data", Json());
  }

  // The bearer token with the device proof that the session's every request carries.
  std::expected<httplib::Headers, std::string> device_proof_headers(const std::string& method,
                                                                    const std::string& path) const {
    // A new nonce for each call: 16 random bytes, written as 32 hex digits.
    std::uint8_t random[16];
    random_fill(random);
    const std::string nonce = hex_encode(random);
    const std::string now = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
    // The signature covers method, path, token, time and nonce, so the request must use this
    // method and path, and the headers below must carry the very `now` and `nonce` signed here.
    auto signature =
        sign_device_message(settings(), dev::device_request_text(method, path, token_, now, nonce));
    if (!signature) return std::unexpected(signature.error().message());
    return httplib::Headers{{"Authorization", "Bearer " + token_},
                            {"X-Device-Timestamp", now},
                            {"X-Device-Nonce", nonce},
                            {"X-Device-Signature", *signature}};
  }

  // The storage stand-in's record of the requests with that method.
  std::vector<Json> storage_requests(std::string_view method) const {
    std::vector<Json> matching;
    for (const auto& request : storage().requests()) {
      if (request["method"] == method) matching.push_back(request);
    }
    return matching;
  }

  // Declared before backend_, so the backend is destroyed before the folder that holds its data.
  TempDir dir_;
  std::unique_ptr<dev::BackendStandIn> backend_;
  std::string api_base_;
  std::string token_;
  StsInput sts_;
  std::string tag_;

 private:
  // Runs in a fixed order: request the code, sign and verify with the device identity, then fetch
  // the storage credentials with the token just received.
  void log_in() {
    auto sent = call_backend("POST", "/api/auth/sms-send", {{"phone", kStandInPhone}});
    ASSERT_TRUE(sent.has_value()) << sent.error();
    auto identity = get_device_identity(settings());
    ASSERT_TRUE(identity.has_value()) << identity.error().message();
    const std::string now = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
    // Signs the phone, installation id and time that the request below repeats; a second reading
    // of the clock there would no longer match the signature.
    auto signature = sign_device_message(
        settings(), dev::device_login_text(kStandInPhone, identity->installation_id, now));
    ASSERT_TRUE(signature.has_value()) << signature.error().message();
    auto login = call_backend("POST", "/api/auth/sms-verify",
                              {{"phone", kStandInPhone},
                               {"code", kStandInSmsCode},
                               {"installationId", identity->installation_id},
                               {"devicePublicKey", identity->device_public_key},
                               {"deviceTimestamp", now},
                               {"deviceSignature", *signature}});
    ASSERT_TRUE(login.has_value()) << login.error();
    token_ = login->value("token", "");

    // The first call with the bearer proof. token_ must be set by now, because the proof both
    // signs and sends it.
    auto sts = call_backend("POST", "/api/oss/sts", Json::object(), true);
    ASSERT_TRUE(sts.has_value()) << sts.error();
    sts_.access_key_id = sts->value("accessKeyId", "");
    sts_.access_key_secret = sts->value("accessKeySecret", "");
    sts_.security_token = sts->value("securityToken", "");
    sts_.bucket = sts->value("bucket", "");
    sts_.region = sts->value("region", "");
    sts_.prefix = sts->value("prefix", "");
    sts_.api_base = api_base_ + "/";
    sts_.auth_token = token_;
  }

  // Borrowed from the process-wide instance and never deleted here. It is null until start() has
  // run, and storage() and settings() don't check it.
  StandIns* stand_ins_ = nullptr;
};

}  // namespace veltrin::testing
