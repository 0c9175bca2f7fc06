/*
 * Keeps a one-line text record of where the key lives, and creates files in such a way that the
 * first writer wins. Recording a place goes through create_owner_file_once and then reads the
 * record back, so the caller gets the place that stands on disk, which may not be the one it
 * proposed. New content goes to a temporary file first and is linked to its final name only once
 * that write has succeeded.
 */
#include "platform/protection_key_place.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "util/atomic_file.h"
#include "util/encoding.h"
#include "util/file_io.h"
#include "util/random.h"

namespace veltrin::platform {
namespace {

constexpr std::string_view kSecretService = "secret-service";
constexpr std::string_view kFile = "file";

std::string_view place_name(ProtectionKeyPlace place) {
  return place == ProtectionKeyPlace::secret_service ? kSecretService : kFile;
}

// Strips the end only, so the "file\n" written below, or "file\r\n" from an editor, still matches;
// a leading space makes the name unknown.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.remove_suffix(1);
  return text;
}

}  // namespace

std::filesystem::path protection_key_place_file(const std::filesystem::path& key_file) {
  return std::filesystem::path(key_file).replace_extension(".place");
}

std::expected<std::optional<ProtectionKeyPlace>, std::string> read_protection_key_place(
    const std::filesystem::path& record) {
  auto text = read_file_if_present(record);
  if (!text) return std::unexpected(text.error());
  // Only an absent record means "nothing recorded"; one that exists but is empty matches neither
  // name and ends in the error below.
  if (!*text) return std::nullopt;
  const std::string_view name = trimmed(**text);
  if (name == kSecretService) return ProtectionKeyPlace::secret_service;
  if (name == kFile) return ProtectionKeyPlace::file;
  return std::unexpected(record.string() + " names no known place");
}

std::expected<ProtectionKeyPlace, std::string> record_protection_key_place(
    const std::filesystem::path& record, ProtectionKeyPlace place) {
  const std::string text = std::string(place_name(place)) + "\n";
  if (auto created = create_owner_file_once(record, as_bytes(text)); !created) {
    return std::unexpected(created.error());
  }
  // Creation also succeeds when the record was there before, so only this read tells whose place
  // won.
  auto recorded = read_protection_key_place(record);
  if (!recorded) return std::unexpected(recorded.error());
  if (!*recorded) return std::unexpected(record.string() + " vanished");
  return **recorded;
}

std::expected<void, std::string> create_owner_file_once(const std::filesystem::path& file,
                                                        std::span<const std::uint8_t> data) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) {
    return std::unexpected("create folder " + file.parent_path().string() + ": " + ec.message());
  }
  // The random tag keeps two processes from sharing a temporary file. It lies in the target's own
  // folder because a hard link cannot cross file systems.
  std::uint8_t tag[6];
  random_fill(tag);
  const auto temp = file.parent_path() / ("." + file.filename().string() + "." + hex_encode(tag));
  if (auto written = write_file_atomic(temp, data, 0600); !written) {
    return std::unexpected(written.error());
  }
  // link() never replaces what another process created first.
  const int linked = ::link(temp.c_str(), file.c_str());
  // Saved before unlink(), which may overwrite errno.
  const int err = errno;
  ::unlink(temp.c_str());
  // EEXIST counts as success: the existing file stays as it is and `data` is dropped, so a caller
  // that needs the final content must read it.
  if (linked != 0 && err != EEXIST) return std::unexpected(system_failure("create", file, err));
  return {};
}

}  // namespace veltrin::platform
