#include "platform/file_held.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <utility>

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

// The refusal of open_regular_file for anything but a regular file; never an errno.
constexpr int kNotRegular = -1;

// Opened without blocking: a FIFO put where a file is expected would keep open() waiting for a
// writer for ever. Only a regular file is kept; else the open's errno, or kNotRegular.
std::expected<UniqueFd, int> open_regular_file(const std::filesystem::path& path, int flags) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags));
  if (!fd.valid()) return std::unexpected(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::unexpected(kNotRegular);
  return fd;
}

}  // namespace

std::expected<UniqueFd, HeldOpenError> open_unless_held(const std::filesystem::path& path) {
  auto fd = open_regular_file(path, 0);
  if (!fd) {
    const int err = fd.error();
    return std::unexpected(HeldOpenError{
        false, err == kNotRegular ? std::string(kNotARegularFile) : std::strerror(err)});
  }
  // Without an answer about writers the file is taken as it is; the source guard still
  // catches one that changes.
  if (const int err = lease_refusal(fd->get()); err == EAGAIN) {
    return std::unexpected(HeldOpenError{true, std::strerror(err)});
  }
  return std::move(*fd);
}

Writers file_writers(const std::filesystem::path& path) {
  auto fd = open_regular_file(path, O_NOFOLLOW);
  if (!fd) return fd.error() == kNotRegular ? Writers::not_a_file : Writers::unknown;
  const int err = lease_refusal(fd->get());
  if (err == 0) return Writers::none;
  return err == EAGAIN ? Writers::writing : Writers::unknown;
}

}  // namespace veltrin::platform
