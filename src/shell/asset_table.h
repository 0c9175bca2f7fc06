#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "shell/embedded_assets.h"

namespace veltrin::shell {

struct ServedAsset {
  std::string mime_type;
  std::string body;
};

enum class AssetFailure { not_found, damaged };

// The page's files by path. The content security policy travels inside index.html, as the first
// element of its <head>: the web view cannot be given response headers for the page's scheme.
class AssetTable {
 public:
  // Refuses a set without an index.html that has a <head>, which could never carry the policy.
  static std::expected<AssetTable, std::string> build(std::span<const EmbeddedAsset> assets,
                                                      std::string content_security_policy);

  // `path` as requested, without query or fragment; "/" is index.html.
  std::expected<ServedAsset, AssetFailure> serve(std::string_view path) const;

  const std::string& content_security_policy() const { return policy_; }

 private:
  AssetTable(std::span<const EmbeddedAsset> assets, std::string policy)
      : assets_(assets), policy_(std::move(policy)) {}

  std::span<const EmbeddedAsset> assets_;
  std::string policy_;
};

// index.html with the policy's meta element inserted right after <head>; none when there is no
// <head> to put it in.
std::expected<std::string, std::string> with_policy(std::string_view html,
                                                    std::string_view content_security_policy);

std::string_view mime_type_for(std::string_view path);

}  // namespace veltrin::shell
