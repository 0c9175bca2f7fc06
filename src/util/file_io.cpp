/*
 * Reads and writes whole files over POSIX descriptors, turning failures into text built from
 * errno. read_file_if_present holds its descriptor in a UniqueFd, so each return path closes it,
 * while write_all borrows the caller's descriptor and leaves it open. Both repeat a call that a
 * signal interrupted.
 */
#include "util/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/echo.h"

namespace veltrin {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Self-move is skipped, since reset() would close the very descriptor being kept.
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int UniqueFd::close() {
  // fd_ becomes -1 before the system call, so closing again, as the destructor does, is a no-op
  // that yields 0.
  const int fd = std::exchange(fd_, -1);
  return fd >= 0 ? ::close(fd) : 0;
}

std::string system_failure(std::string_view step, const std::filesystem::path& path, int err) {
  return std::string(step) + " " + echo_path(path) + ": " + std::strerror(err);
}

std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> data,
                                           const std::filesystem::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_failure("write", path, errno));
    }
    // After 3 of 10 bytes, the next call gets the remaining 7.
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::optional<std::string>, std::string> read_file_if_present(
    const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return std::unexpected(system_failure("open", path, errno));
  }
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_failure("read", path, errno));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace veltrin
