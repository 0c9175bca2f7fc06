/*
 * Builds the client that storage and upload requests share: it keeps the temporary credentials,
 * works out the upload endpoint once at construction, and owns the HTTP connection pool. The
 * signer and the stop checks are attached afterwards by chained calls on a temporary, before the
 * client is shared. Signing a storage request takes a fresh copy of the credentials, which wipes
 * its secrets on destruction, while device proofs go through the attached signer, which loads its
 * key on first use.
 */
#include "oss/oss_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>

#include "crypto/device_identity.h"
#include "crypto/digest.h"
#include "oss/upload.h"
#include "util/encoding.h"
#include "util/secret_bytes.h"

namespace veltrin {
namespace {

// The bytes are overwritten first, because clear() sets the size to zero and would leave nothing
// for the wipe to cover.
void wipe(std::string& text) {
  secure_wipe(text.data(), text.size());
  text.clear();
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

std::expected<std::string, std::string> url_part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  const CURLUcode code = curl_url_get(url, part, &raw, 0);
  // Takes ownership before the code is checked, so the text libcurl allocated is freed on every
  // return.
  CurlText text(raw);
  if (code != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(code)));
  return std::string(text.get());
}

std::expected<UploadEndpoint, std::string> parse_upload_endpoint(const std::string& address,
                                                                 std::string_view token) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::unexpected("out of memory");
  if (const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0);
      code != CURLUE_OK) {
    return std::unexpected(std::string(curl_url_strerror(code)));
  }
  // URL and path are both read back from the one parsed handle, so the path that gets signed
  // belongs to the URL that is requested.
  auto full = url_part(url.get(), CURLUPART_URL);
  if (!full) return std::unexpected(full.error());
  auto path = url_part(url.get(), CURLUPART_PATH);
  if (!path) return std::unexpected(path.error());
  return UploadEndpoint{.url = std::move(*full),
                        .path = std::move(*path),
                        .device_proof = token_requires_device_proof(token),
                        .token_hash = sha256_hex(as_bytes(token))};
}

// The outer nullopt means not configured, and an empty token counts as missing; an inner error
// means the address was there but could not be parsed.
std::optional<std::expected<UploadEndpoint, std::string>> upload_endpoint_of(const StsInput& sts) {
  if (!sts.api_base || !sts.auth_token || sts.auth_token->empty()) return std::nullopt;
  return parse_upload_endpoint(upload_endpoint_address(*sts.api_base), *sts.auth_token);
}

}  // namespace

DeviceSigner make_device_signer(SettingsStores& settings) {
  // The identity is read and unprotected once per client, not for each of the several requests
  // every file's upload signs. Only the loading is serialised: uploads in flight together sign
  // at the same time.
  struct Loaded {
    std::mutex mutex;
    std::shared_ptr<const Ed25519KeyPair> key;
  };
  // Shared, so that copies of the returned function use one mutex and one loaded key.
  auto loaded = std::make_shared<Loaded>();
  return [&settings, loaded](std::string_view text) -> std::expected<std::string, std::string> {
    std::shared_ptr<const Ed25519KeyPair> key;
    {
      std::lock_guard lock(loaded->mutex);
      if (!loaded->key) {
        auto opened = load_or_create_device_identity(settings);
        // A failed load leaves the key null, so the next call tries again.
        if (!opened) return std::unexpected(opened.error().message());
        loaded->key = std::make_shared<const Ed25519KeyPair>(std::move(*opened));
      }
      // This copy keeps the key alive once the lock is released, so signing runs outside it.
      key = loaded->key;
    }
    auto signature = sign_device_message(*key, text);
    if (!signature) return std::unexpected(signature.error().message());
    return std::move(*signature);
  };
}

OssCredentials::~OssCredentials() {
  wipe(access_key_secret);
  wipe(security_token);
}

// upload_endpoint_ is computed from sts_, so sts_ must stay declared before it in the class.
OssClient::OssClient(StsInput sts)
    : sts_(std::move(sts)),
      upload_endpoint_(upload_endpoint_of(sts_)),
      http_(std::make_unique<HttpClient>()) {}

OssClient OssClient::create(StsInput sts) {
  return OssClient(std::move(sts));
}

// A move hands over the HttpClient pointer, so the moved-from client has none and its http() must
// not be called.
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

OssClient OssClient::with_quit(StopPredicate quitting) && {
  quit_ = std::move(quitting);
  return std::move(*this);
}

std::expected<std::string, std::string> OssClient::device_signer_call(std::string_view text) const {
  // Calling an empty std::function would throw, so a missing signer becomes an ordinary error.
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
