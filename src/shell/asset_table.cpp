/*
 * Looks up embedded files by path and unpacks them from Brotli on each request. build() checks
 * once that index.html unpacks and has a place for the policy, and serve() repeats those steps on
 * the real request, adding the policy to index.html alone. The table holds a span, not copies, so
 * the embedded files must outlive it.
 */
#include "shell/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace veltrin::shell {
namespace {

// Paths carry the leading slash, as a URL's path does.
constexpr std::string_view kIndexPath = "/index.html";

// The pointer leads into the caller's span; null means no such path. The comparison is exact,
// including case.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view path) {
  auto it = std::ranges::find(assets, path, &EmbeddedAsset::path);
  return it == assets.end() ? nullptr : &*it;
}

std::expected<std::string, AssetFailure> decompress(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  // Goes in as the room available and comes back as the bytes written.
  std::size_t size = out.size();
  const auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  // Output shorter than the recorded size also counts as damage; otherwise the zero bytes left at
  // the end would be served as content.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) {
    return std::unexpected(AssetFailure::damaged);
  }
  return out;
}

// Attribute values in the policy never hold quotes, but a build setting could.
std::string html_attribute(std::string_view text) {
  // One pass over the input, so the "&" of an entity just written is not escaped again. Single
  // quotes, as in 'self', need no escape inside a double-quoted attribute.
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> with_policy(std::string_view html,
                                                    std::string_view content_security_policy) {
  constexpr std::string_view head = "<head>";
  // A literal search: a <HEAD> or a <head> with attributes is not found and makes build() fail.
  const auto at = html.find(head);
  if (at == std::string_view::npos) return std::unexpected("index.html has no <head>");
  std::string out;
  // The markup around the policy takes 54 characters, so 64 leaves a little room for escapes; a
  // longer result merely grows the string.
  out.reserve(html.size() + content_security_policy.size() + 64);
  // The meta element must precede whatever else the head holds, because a policy given this way
  // does not govern what the parser has already met.
  out.append(html.substr(0, at + head.size()));
  out.append("<meta http-equiv=\"Content-Security-Policy\" content=\"");
  out.append(html_attribute(content_security_policy));
  out.append("\">");
  out.append(html.substr(at + head.size()));
  return out;
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
  }};
  // No listed extension is the ending of another, so the order of the table does not matter. The
  // match is case-sensitive, and an unknown ending gets the generic binary type.
  for (const auto& [extension, type] : kTypes) {
    if (path.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

std::expected<AssetTable, std::string> AssetTable::build(std::span<const EmbeddedAsset> assets,
                                                         std::string content_security_policy) {
  const EmbeddedAsset* index = find_asset(assets, kIndexPath);
  if (index == nullptr) return std::unexpected("the page has no index.html");
  auto html = decompress(*index);
  if (!html) return std::unexpected("index.html cannot be decompressed");
  // The finished page is thrown away; just the check counts, so that a page unable to carry its
  // policy stops the start and not the first request.
  if (auto checked = with_policy(*html, content_security_policy); !checked) {
    return std::unexpected(checked.error());
  }
  return AssetTable(assets, std::move(content_security_policy));
}

std::expected<ServedAsset, AssetFailure> AssetTable::serve(std::string_view path) const {
  // Rewriting the path here, and not just the lookup, also gives "/" the policy and the HTML type
  // further down.
  if (path == "/") path = kIndexPath;
  const EmbeddedAsset* asset = find_asset(assets_, path);
  if (asset == nullptr) return std::unexpected(AssetFailure::not_found);
  auto body = decompress(*asset);
  if (!body) return std::unexpected(body.error());
  if (path == kIndexPath) {
    auto html = with_policy(*body, policy_);
    if (!html) return std::unexpected(AssetFailure::damaged);
    *body = std::move(*html);
  }
  return ServedAsset{std::string(mime_type_for(path)), std::move(*body)};
}

}  // namespace veltrin::shell
