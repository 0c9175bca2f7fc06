#include "oss/sts_credentials.h"

#include "util/secret_bytes.h"

namespace veltrin {
namespace {

// Covers the whole buffer, so what a shorter earlier value left there goes too.
void wipe(std::string& s) {
  s.resize(s.capacity());
  secure_wipe(s.data(), s.size());
}

}  // namespace

StsInput::~StsInput() {
  wipe(access_key_secret);
  wipe(security_token);
  if (auth_token) wipe(*auth_token);
}

}  // namespace veltrin
