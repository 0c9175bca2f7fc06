/*
 * Works out the user's base folders for data and configuration. An absolute path in the matching
 * XDG variable wins, then a fixed folder below HOME, then the same below the home folder in the
 * account database. The program's own folder is built on the data folder, and nothing is created
 * on disk here.
 */
#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace veltrin::platform {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  // A relative value counts as unset, so the result does not depend on the working directory.
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::expected<std::filesystem::path, std::string> home_from_passwd() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int err = 0;
  while ((err = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (err != 0) {
    return std::unexpected(std::string("look up the home folder: ") + std::strerror(err));
  }
  // A lookup can end with err at 0 and still find no record, which strerror could not describe.
  if (found == nullptr || found->pw_dir == nullptr) {
    return std::unexpected(std::string("look up the home folder: no account entry for this user"));
  }
  // Copied here because pw_dir points into buffer, which is gone after the return.
  std::filesystem::path home(found->pw_dir);
  if (!home.is_absolute()) {
    return std::unexpected("look up the home folder: the account entry gives no absolute folder");
  }
  return home;
}

std::expected<std::filesystem::path, std::string> home_folder() {
  if (auto home = absolute_env("HOME")) return *home;
  return home_from_passwd();
}

std::expected<std::filesystem::path, std::string> base_folder(
    const char* variable, const std::filesystem::path& under_home) {
  if (auto folder = absolute_env(variable)) return *folder;
  auto home = home_folder();
  if (!home) return std::unexpected(home.error());
  return *home / under_home;
}

std::expected<std::filesystem::path, std::string> app_folder() {
  auto base = data_home();
  if (!base) return std::unexpected(base.error());
  return *base / kAppIdentifier;
}

}  // namespace

std::expected<std::filesystem::path, std::string> data_home() {
  return base_folder("XDG_DATA_HOME", std::filesystem::path(".local") / "share");
}

std::expected<std::filesystem::path, std::string> config_home() {
  return base_folder("XDG_CONFIG_HOME", ".config");
}

std::expected<std::filesystem::path, std::string> roaming_app_data_dir() {
  return app_folder();
}

// The same folder as roaming_app_data_dir(), so file names used under the two must not clash.
std::expected<std::filesystem::path, std::string> local_app_data_dir() {
  return app_folder();
}

std::optional<std::filesystem::path> local_app_data_env() {
  return absolute_env("LOCALAPPDATA");
}

}  // namespace veltrin::platform
