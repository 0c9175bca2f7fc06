/*
 * Explains a refused read by walking the path from its root and naming the first folder, or else
 * the file, that turns this account away. The walk only tests with stat and open; account names
 * and permission letters are then put into the message. A failure other than a refusal, such as a
 * missing file, gives no explanation.
 */
#include "platform/file_access.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace veltrin::platform {
namespace {

bool refused(int err) {
  return err == EACCES || err == EPERM;
}

std::string owned_by(const struct stat& info) {
  return account_name(info.st_uid);
}

}  // namespace

std::string account_name(uid_t uid) {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int err = 0;
  // ERANGE means only that the buffer was too small for the account's record, so the lookup is
  // repeated with twice the space.
  while ((err = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (err != 0 || found == nullptr || found->pw_name == nullptr) return std::to_string(uid);
  return found->pw_name;
}

std::string own_account_name() {
  return account_name(::geteuid());
}

std::string permission_text(mode_t mode) {
  std::string text = "---------";
  constexpr char kLetters[] = "rwx";
  for (int i = 0; i < 9; ++i) {
    // For 0640, i = 0, 1 and 3 find their bits set and give "rw-r-----".
    if (mode & (0400 >> i)) text[i] = kLetters[i % 3];
  }
  return text;
}

std::optional<std::string> read_refusal(const std::filesystem::path& path) {
  const std::filesystem::path whole = path.lexically_normal();
  // Each folder on the way must let this account in: the first that does not is the one to name.
  std::filesystem::path folder = whole.root_path();
  for (const auto& part : whole.relative_path()) {
    const std::filesystem::path next = folder / part;
    struct stat info {};
    // stat on an entry is refused when its parent may not be searched, so the folder to name is
    // the parent, not next.
    if (::stat(next.c_str(), &info) != 0 && refused(errno)) {
      struct stat in_the_way {};
      if (::stat(folder.c_str(), &in_the_way) != 0) return std::nullopt;
      return fmt::format("账户 {} 无权进入账户 {} 的文件夹 {}（权限 {}）", own_account_name(),
                         owned_by(in_the_way), folder.string(),
                         permission_text(in_the_way.st_mode));
    }
    folder = next;
  }
  struct stat info {};
  if (::stat(whole.c_str(), &info) != 0) return std::nullopt;
  // Never blocks on a FIFO waiting for its writer.
  const int fd = ::open(whole.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    ::close(fd);
    return std::nullopt;
  }
  if (!refused(errno)) return std::nullopt;
  return fmt::format("账户 {} 无权读取账户 {} 的文件 {}（权限 {}）", own_account_name(),
                     owned_by(info), whole.string(), permission_text(info.st_mode));
}

}  // namespace veltrin::platform
