#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/v4_verifier.h"
#include "storage/service_error.h"
#include "storage/storage_standin.h"

namespace veltrin::dev {

// A request as its signature sees it: the key and the query decoded, the headers as received.
struct IncomingRequest {
  std::string method;
  std::string key;
  std::vector<v4::NameValue> query;
  std::vector<v4::NameValue> headers;

  // The first header of that name, any case; empty when absent.
  std::string header(std::string_view name) const;
  bool has_param(std::string_view name) const;
  std::string param(std::string_view name) const;
};

// The keys the stand-in accepts: its own long-term service key, and the temporary ones handed out
// by the backup service, each with its security token and expiry.
class CredentialBook {
 public:
  CredentialBook(std::string service_id, std::string service_secret);

  void add(TemporaryCredentials credentials);
  // The secret that signs for `access_key_id`, when that key, presented with `token`, is valid
  // at `now`.
  std::expected<std::string, ServiceError> secret_for(
      const std::string& access_key_id, const std::string& token,
      std::chrono::system_clock::time_point now) const;

 private:
  std::string service_id_;
  std::string service_secret_;
  mutable std::mutex mutex_;
  std::map<std::string, TemporaryCredentials> temporary_;  // by access key id; guarded by mutex_
};

struct SigningContext {
  std::string bucket;
  std::string region;
  std::chrono::system_clock::time_point now;
};

// An Authorization header or a pre-signed query.
bool carries_signature(const IncomingRequest& request);

// Header mode (Authorization) or query mode (x-oss-signature), whichever the request uses.
std::expected<void, ServiceError> verify_signature(const IncomingRequest& request,
                                                   const CredentialBook& credentials,
                                                   const SigningContext& context);

}  // namespace veltrin::dev
