#include "download/restore_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/atomic_file.h"

namespace veltrin {
namespace {

constexpr std::size_t kWriteBuffer = 8192;
constexpr std::uint64_t kWritebackStep = 1 << 20;

std::string error_text(int err) {
  return std::strerror(err);
}

}  // namespace

std::expected<FileByteSource, FileByteSource::OpenFailure> FileByteSource::open(
    const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(OpenFailure{OpenStep::open, error_text(errno)});
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(OpenFailure{OpenStep::metadata, error_text(errno)});
  }
  return FileByteSource(std::move(fd), path, static_cast<std::uint64_t>(info.st_size));
}

std::expected<void, std::string> FileByteSource::read(std::uint64_t offset,
                                                      std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ssize_t n = ::pread(fd_.get(), out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error_text(errno));
    }
    if (n == 0) return std::unexpected(std::string("failed to fill whole buffer"));
    out = out.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::expected<void, std::string> FileRecordSink::begin() {
  buffer_.clear();
  written_ = 0;
  started_ = 0;
  // A new file rather than whatever is there, which someone else may hold open or may be able to
  // read.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return std::unexpected(error_text(errno));
  fd_ = UniqueFd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd_.valid()) return std::unexpected(error_text(errno));
  buffer_.reserve(kWriteBuffer);
  return {};
}

std::expected<void, std::string> FileRecordSink::flush() {
  if (auto written = write_all(fd_.get(), buffer_, path_); !written) return written;
  note_written(buffer_.size());
  buffer_.clear();
  return {};
}

// The system is asked to start writing what came in so far, so that the sync at the end waits
// for the last of it only, not for the whole file.
void FileRecordSink::note_written(std::size_t bytes) {
  written_ += bytes;
  if (written_ - started_ < kWritebackStep) return;
  (void)::sync_file_range(fd_.get(), static_cast<off_t>(started_),
                          static_cast<off_t>(written_ - started_), SYNC_FILE_RANGE_WRITE);
  started_ = written_;
}

std::expected<void, std::string> FileRecordSink::write(std::span<const std::uint8_t> plaintext) {
  if (buffer_.size() + plaintext.size() > kWriteBuffer) {
    if (auto flushed = flush(); !flushed) return flushed;
  }
  if (plaintext.size() >= kWriteBuffer) {
    if (auto written = write_all(fd_.get(), plaintext, path_); !written) return written;
    note_written(plaintext.size());
    return {};
  }
  buffer_.insert(buffer_.end(), plaintext.begin(), plaintext.end());
  return {};
}

std::expected<void, std::string> FileRecordSink::finish() {
  if (auto flushed = flush(); !flushed) return flushed;
  // Whole now: the mode the restored file would have had had it been made in one go.
  if (::fchmod(fd_.get(), mode_) != 0) return std::unexpected(error_text(errno));
  // Synced before it can be renamed into place, so a crash never leaves a torn target.
  if (::fsync(fd_.get()) != 0) return std::unexpected(error_text(errno));
  if (fd_.close() != 0) return std::unexpected(error_text(errno));
  return {};
}

std::expected<void, std::string> FileRecordSink::reset() {
  buffer_.clear();
  fd_.reset();
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
  return {};
}

}  // namespace veltrin
