#pragma once

#include <optional>
#include <string>

namespace veltrin {

// Temporary storage credentials and backup-service parameters passed by the page. Built per call
// and never stored; the secret members are wiped when it is dropped.
struct StsInput {
  std::string access_key_id;
  std::string access_key_secret;
  std::string security_token;
  std::string bucket;
  std::string region;
  std::string prefix;
  std::optional<std::string> api_base;
  std::optional<std::string> auth_token;

  StsInput() = default;
  StsInput(const StsInput&) = default;
  StsInput(StsInput&&) = default;
  StsInput& operator=(const StsInput&) = default;
  StsInput& operator=(StsInput&&) = default;
  ~StsInput();
};

}  // namespace veltrin
