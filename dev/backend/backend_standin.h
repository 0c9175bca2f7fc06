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

struct BackendConfig {
  std::filesystem::path data_dir;       // the SQLite file lives here
  int port = 0;                         // 0: any free loopback port
  std::optional<std::string> sms_code;  // every login code, instead of a random one
  std::string token_secret = "veltrin-dev-token-secret";  // HS256 key of the session tokens
  std::chrono::seconds session_lifetime = std::chrono::hours(24);
  // False: sessions never demand device proofs, even when the login named a device.
  bool device_proof = true;
  std::chrono::seconds sts_lifetime = std::chrono::hours(1);
  std::uint64_t quota_bytes = std::uint64_t{1} << 50;  // per account, used plus reserved
  // What the storage credentials name; the same as the storage stand-in's.
  std::string bucket = "veltrin-test";
  std::string region = "cn-hangzhou";
};

// The backup service as the client sees it, on plain HTTP loopback: SMS login, storage
// credentials and the upload authorisation endpoint, plus the test control routes under
// "/__dev/" (see backend_standin.cpp).
class BackendStandIn {
 public:
  // `storage` must outlive the stand-in.
  static std::expected<std::unique_ptr<BackendStandIn>, std::string> start(BackendConfig config,
                                                                           StorageStandIn& storage);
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
