#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin::dev {

struct TestCaFiles {
  std::filesystem::path ca_file;    // <folder>/ca.pem: what clients trust
  std::filesystem::path cert_file;  // <folder>/server.pem
  std::filesystem::path key_file;   // <folder>/server-key.pem, owner-only
};

// "*.oss-<region>.<domain>": every bucket host of one region.
std::string storage_host_pattern(std::string_view region, std::string_view domain);

// A fresh P-256 test CA and a server certificate it signed for `dns_names` plus localhost and
// 127.0.0.1, valid from an hour ago (for clocks slightly behind) for `validity`.
std::expected<TestCaFiles, std::string> write_test_ca(
    const std::filesystem::path& folder, const std::vector<std::string>& dns_names,
    std::chrono::hours validity = std::chrono::hours(72));

}  // namespace veltrin::dev
