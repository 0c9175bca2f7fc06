#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "oss/http.h"
#include "oss/sts_credentials.h"
#include "util/settings_store.h"

namespace veltrin {

// Signs the device-request text: the signature in standard base64, or a failure text.
using DeviceSigner = std::function<std::expected<std::string, std::string>(std::string_view)>;

// The signer of the running application: the device identity behind `settings`, which must
// outlive every client that holds the signer.
DeviceSigner make_device_signer(SettingsStores& settings);

// The backup service's upload endpoint as one client's requests reach it.
struct UploadEndpoint {
  std::string url;
  std::string path;           // as the request line carries it, and as the device proof signs it
  bool device_proof = false;  // the login token asks for one
  std::string token_hash;     // lower-case hex SHA-256 of the login token
};

// What request signing needs, copied for one signature; the secrets are wiped when it goes.
struct OssCredentials {
  std::string access_key_id;
  std::string access_key_secret;
  std::string security_token;
  std::string region;
  std::string bucket;

  OssCredentials() = default;
  OssCredentials(const OssCredentials&) = default;
  OssCredentials(OssCredentials&&) = default;
  OssCredentials& operator=(const OssCredentials&) = default;
  OssCredentials& operator=(OssCredentials&&) = default;
  ~OssCredentials();
};

// One task's way to the storage service and the backup service's upload endpoint: the temporary
// credentials, one connection pool, and optionally a device signer and a stop check. Built once,
// then shared read-only; the task and a cancel command may use it at the same time.
class OssClient {
 public:
  // Takes the values as given; a missing api_base or auth_token only fails the upload steps.
  static OssClient create(StsInput sts);

  OssClient(OssClient&&) noexcept;
  OssClient& operator=(OssClient&&) noexcept;
  ~OssClient();

  // Replaces any signer attached before.
  OssClient with_device_signer(DeviceSigner signer) &&;
  // Checked before every transfer except an upload abort, which is what a cancel sends, and
  // during all but those of with_quit; a stopped transfer fails as OssError::Http "transfer
  // cancelled".
  OssClient with_stop(StopPredicate stop) &&;
  // Checked instead, once sent, during the requests a cancel must not cut: an upload's init and
  // its completion, whose answers say what a cancel has to abort and what went up. Only the end
  // of the program stops them then.
  OssClient with_quit(StopPredicate quitting) &&;

  const std::string& access_key_id() const { return sts_.access_key_id; }
  const std::string& access_key_secret() const { return sts_.access_key_secret; }
  const std::string& security_token() const { return sts_.security_token; }
  const std::string& bucket() const { return sts_.bucket; }
  const std::string& region() const { return sts_.region; }
  // For the callers' object keys; no operation reads it.
  const std::string& prefix() const { return sts_.prefix; }
  const std::optional<std::string>& api_base() const { return sts_.api_base; }
  const std::optional<std::string>& auth_token() const { return sts_.auth_token; }

  // Worked out once, since every file's upload makes several requests to it: nullopt without an
  // api_base or a login token, else the endpoint or why its address is unusable.
  const std::optional<std::expected<UploadEndpoint, std::string>>& upload_endpoint() const {
    return upload_endpoint_;
  }

  bool has_device_signer() const { return static_cast<bool>(signer_); }
  // Fails when no signer is attached.
  std::expected<std::string, std::string> device_signer_call(std::string_view text) const;

  HttpClient& http() const { return *http_; }
  // The stop check for a transfer that may be stopped; null when there is none.
  const StopPredicate* stop() const { return stop_ ? &stop_ : nullptr; }
  const StopPredicate* quit() const { return quit_ ? &quit_ : nullptr; }

 private:
  explicit OssClient(StsInput sts);

  StsInput sts_;
  std::optional<std::expected<UploadEndpoint, std::string>> upload_endpoint_;
  std::unique_ptr<HttpClient> http_;
  DeviceSigner signer_;
  StopPredicate stop_;
  StopPredicate quit_;
};

// A fresh copy for each signed request.
OssCredentials signing_credentials(const OssClient& client);

}  // namespace veltrin
