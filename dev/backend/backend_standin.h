#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "storage/storage_standin.h"

namespace veltrin::dev {

class CaptchaStandIn;
class WebhookReceiver;

struct BackendConfig {
  std::filesystem::path data_dir;       // the SQLite file lives here
  int port = 0;                         // 0: any free loopback port
  std::optional<std::string> sms_code;  // every login code, instead of a random one
  std::string token_secret = "veltrin-dev-token-secret";  // HS256 key of the session tokens
  std::chrono::seconds session_lifetime = std::chrono::hours(24);
  // False: sessions never demand device proofs, even when the login named a device.
  bool device_proof = true;
  std::chrono::seconds sts_lifetime = std::chrono::hours(1);
  // An account's storage limit (used plus reserved) unless a test set one of its own.
  std::uint64_t quota_bytes = std::uint64_t{10} << 30;
  // What the storage credentials name; the same as the storage stand-in's.
  std::string bucket = "veltrin-test";
  std::string region = "cn-hangzhou";
  std::chrono::milliseconds latency{0};  // added to every API answer, as a network's round trip
};

// The backup service as the native side and the page see it, on plain HTTP loopback: SMS login
// and registration, the second factor, the account profile, its company record, phone change and
// key escrow, storage credentials, the upload authorisation endpoint, backup records (registered,
// completed, deleted under the second factor, with their retention summary), device heartbeats,
// the device list and revocation, the update offer and the failure mails, plus the test control
// routes under "/__dev/" (see backend_standin.cpp).
class BackendStandIn {
 public:
  // `storage`, `captcha` and `webhooks` must outlive the stand-in; without `captcha` its mode
  // cannot be set, without `webhooks` there are no webhook requests to read.
  static std::expected<std::unique_ptr<BackendStandIn>, std::string> start(
      BackendConfig config, StorageStandIn& storage, CaptchaStandIn* captcha = nullptr,
      WebhookReceiver* webhooks = nullptr);
  BackendStandIn(const BackendStandIn&) = delete;
  BackendStandIn& operator=(const BackendStandIn&) = delete;
  ~BackendStandIn();

  int port() const;
  // Stops serving; safe to call more than once.
  void stop();

 private:
  struct Impl;
  explicit BackendStandIn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrin::dev
