#include "platform/file_held.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace veltrin::platform {

namespace {

// 0 when no writer has the file open, else the lease's refusal: EAGAIN while a writer has it
// open; other refusals (a file of another owner, a file system without leases) say nothing of
// writers.
int lease_refusal(int fd) {
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return errno;
  // Held only for the test: a lease would make a later writer wait for it to be broken.
  (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
  return 0;
}

}  // namespace

std::expected<UniqueFd, HeldOpenError> open_unless_held(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(HeldOpenError{false, std::strerror(errno)});
  // Without an answer about writers the file is taken as it is; the source guard still
  // catches one that changes.
  if (const int err = lease_refusal(fd.get()); err == EAGAIN) {
    return std::unexpected(HeldOpenError{true, std::strerror(err)});
  }
  return fd;
}

Writers file_writers(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return Writers::unknown;
  const int err = lease_refusal(fd.get());
  if (err == 0) return Writers::none;
  return err == EAGAIN ? Writers::writing : Writers::unknown;
}

}  // namespace veltrin::platform
