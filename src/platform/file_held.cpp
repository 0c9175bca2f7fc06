#include "platform/file_held.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace veltrin::platform {

std::expected<UniqueFd, HeldOpenError> open_unless_held(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(HeldOpenError{false, std::strerror(errno)});
  if (::fcntl(fd.get(), F_SETLEASE, F_RDLCK) != 0) {
    const int err = errno;
    // EAGAIN: a writer has it open. Other refusals (a file of another owner, a file system
    // without leases) say nothing about writers, so the file is taken as it is.
    if (err == EAGAIN) return std::unexpected(HeldOpenError{true, std::strerror(err)});
    return fd;
  }
  // Held only for the test: a lease would make a later writer wait for it to be broken.
  (void)::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
  return fd;
}

}  // namespace veltrin::platform
