#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "oss/oss_client.h"
#include "oss/oss_error.h"

namespace veltrin {

// What stands in a text where a credential was.
inline constexpr std::string_view kRedacted = "***";

// Texts of the storage and backup services go on into state files, events, notifications and
// logs, and a service may repeat what it was sent: the signature and security token of a signed
// address or header, an error document's <SecurityToken>. Every value written after one of these
// names, as a query parameter, a header, an XML element or a JSON member, is replaced:
// "Signature", "SignatureProvided", "x-oss-signature", "x-oss-security-token",
// "security-token", "SecurityToken", "AccessKeySecret", "Authorization" and "Bearer" (ASCII
// case ignored, "-" and "_" alike). A name counts only when "=", ":" or ">" follows it, so error
// codes such as "InvalidSecurityToken" stay readable.
std::string redact_credential_fields(std::string_view text);

// Every occurrence of each secret, as it is and percent-encoded, replaced. Secrets shorter than
// kMinSecretSize are left alone: no real credential is that short, and replacing a few letters
// everywhere would garble the text.
inline constexpr std::size_t kMinSecretSize = 8;
std::string redact_secret_values(std::string_view text, std::span<const std::string_view> secrets);

// The error with every credential the client holds (access key secret, security token, login
// token) taken out of its text.
OssError without_credentials(const OssClient& client, const OssError& error);

template <typename T>
std::expected<T, OssError> without_credentials(const OssClient& client,
                                               std::expected<T, OssError> result) {
  if (!result) return std::unexpected(without_credentials(client, result.error()));
  return result;
}

}  // namespace veltrin
