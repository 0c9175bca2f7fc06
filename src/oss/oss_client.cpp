#include "oss/oss_client.h"

#include <memory>
#include <mutex>
#include <optional>

#include "crypto/device_identity.h"
#include "util/secret_bytes.h"

namespace veltrin {
namespace {

void wipe(std::string& text) {
  secure_wipe(text.data(), text.size());
  text.clear();
}

}  // namespace

DeviceSigner make_device_signer(SettingsStores& settings) {
  // The identity is read and unprotected once per client, not for each of the several requests
  // every file's upload signs.
  struct Loaded {
    std::mutex mutex;
    std::optional<Ed25519KeyPair> key;
  };
  auto loaded = std::make_shared<Loaded>();
  return [&settings, loaded](std::string_view text) -> std::expected<std::string, std::string> {
    std::lock_guard lock(loaded->mutex);
    if (!loaded->key) {
      auto key = load_or_create_device_identity(settings);
      if (!key) return std::unexpected(key.error().message());
      loaded->key.emplace(std::move(*key));
    }
    auto signature = sign_device_message(*loaded->key, text);
    if (!signature) return std::unexpected(signature.error().message());
    return std::move(*signature);
  };
}

OssCredentials::~OssCredentials() {
  wipe(access_key_secret);
  wipe(security_token);
}

OssClient::OssClient(StsInput sts) : sts_(std::move(sts)), http_(std::make_unique<HttpClient>()) {}

OssClient OssClient::create(StsInput sts) {
  return OssClient(std::move(sts));
}

OssClient::OssClient(OssClient&&) noexcept = default;
OssClient& OssClient::operator=(OssClient&&) noexcept = default;
OssClient::~OssClient() = default;

OssClient OssClient::with_device_signer(DeviceSigner signer) && {
  signer_ = std::move(signer);
  return std::move(*this);
}

OssClient OssClient::with_stop(StopPredicate stop) && {
  stop_ = std::move(stop);
  return std::move(*this);
}

std::expected<std::string, std::string> OssClient::device_signer_call(std::string_view text) const {
  if (!signer_) return std::unexpected("no device signer");
  return signer_(text);
}

OssCredentials signing_credentials(const OssClient& client) {
  OssCredentials credentials;
  credentials.access_key_id = client.access_key_id();
  credentials.access_key_secret = client.access_key_secret();
  credentials.security_token = client.security_token();
  credentials.region = client.region();
  credentials.bucket = client.bucket();
  return credentials;
}

}  // namespace veltrin
