#include "util/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/encoding.h"
#include "util/file_io.h"
#include "util/random.h"

namespace veltrin {
namespace {

std::filesystem::path temp_path_for(const std::filesystem::path& path) {
  std::uint8_t tag[6];
  random_fill(tag);
  return path.parent_path() / ("." + path.filename().string() + "." + hex_encode(tag) + ".tmp");
}

void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> data,
                                                   mode_t mode) {
  const std::filesystem::path temp = temp_path_for(path);
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return std::unexpected(system_failure("create", temp, errno));

  auto written = write_all(fd.get(), data, temp);
  if (written && ::fsync(fd.get()) != 0)
    written = std::unexpected(system_failure("sync", temp, errno));
  if (written && fd.close() != 0) written = std::unexpected(system_failure("close", temp, errno));
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) {
    written = std::unexpected(system_failure("rename", path, errno));
  }
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  sync_folder(path.parent_path());
  return {};
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view data, mode_t mode) {
  return write_file_atomic(path, as_bytes(data), mode);
}

}  // namespace veltrin
