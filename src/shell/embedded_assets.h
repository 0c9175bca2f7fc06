#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace veltrin::shell {

// One file of the page's build, stored Brotli-compressed under its path ("/index.html").
struct EmbeddedAsset {
  std::string_view path;
  std::span<const std::uint8_t> brotli;
  std::size_t size;  // uncompressed
};

// Generated at build time from the page's build output.
std::span<const EmbeddedAsset> embedded_assets();

}  // namespace veltrin::shell
