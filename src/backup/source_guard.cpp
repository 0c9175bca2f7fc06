/*
 * Opens a source file, notes its size and modification time, and proves by a full read that its
 * content is what was recorded. check_source_unchanged takes the snapshot, hashes the file from
 * its start and rewinds it; unchanged_since can later compare the metadata with such a snapshot
 * without reading the content. read and seek_start move the descriptor's position, while read_at
 * leaves it alone.
 */
#include "backup/source_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "crypto/digest.h"
#include "util/encoding.h"

namespace veltrin {
namespace {

constexpr std::size_t kReadSize = 1 << 20;

// The caller shows these texts as the file's failure reason, so they carry no prefix.
std::unexpected<std::string> last_error() {
  // errno lasts only until another call sets it, so this must run right after the call that
  // failed.
  return std::unexpected(std::string(std::strerror(errno)));
}

}  // namespace

std::expected<SourceFile, std::string> SourceFile::open(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(system_failure("open", path, errno));
  return SourceFile(std::move(fd));
}

std::expected<SourceSnapshot, std::string> SourceFile::metadata() const {
  struct stat info {};
  // Asks the descriptor, not the path, so the answer is about the opened file even after the path
  // was renamed or replaced.
  if (::fstat(fd_.get(), &info) != 0) return last_error();
  return SourceSnapshot{static_cast<std::uint64_t>(info.st_size), info.st_mtim.tv_sec,
                        info.st_mtim.tv_nsec};
}

std::expected<SourceSnapshot, std::string> SourceFile::take_snapshot() {
  auto now = metadata();
  // A failed look leaves the earlier snapshot in place.
  if (now) snapshot_ = *now;
  return now;
}

std::expected<void, std::string> SourceFile::unchanged_since(const SourceSnapshot& snapshot) const {
  auto now = metadata();
  if (!now) return std::unexpected(now.error());
  // Size goes first because it has its own text. A moved modification time alone counts as changed
  // content, even if the bytes are the same.
  if (now->size != snapshot.size) return std::unexpected(std::string(kSourceSizeChanged));
  if (*now != snapshot) return std::unexpected(std::string(kSourceContentChanged));
  return {};
}

std::expected<void, std::string> SourceFile::seek_start() {
  if (::lseek(fd_.get(), 0, SEEK_SET) < 0) return last_error();
  return {};
}

std::expected<std::size_t, std::string> SourceFile::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // A signal that interrupts the read before any data came is no failure; the read is made
    // again.
    if (errno != EINTR) return last_error();
  }
}

std::expected<std::size_t, std::string> SourceFile::read_at(std::uint64_t offset,
                                                            std::span<std::uint8_t> buffer) const {
  for (;;) {
    const ssize_t n = ::pread(fd_.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

std::expected<std::string, std::string> check_source_unchanged(std::string_view expected_hash,
                                                               std::uint64_t expected_size,
                                                               SourceFile& source,
                                                               bool hash_required) {
  if (hash_required && expected_hash.empty()) {
    return std::unexpected(std::string(kSourceHashMissing));
  }
  // The snapshot comes before the first byte is read, so that a write during the read can still
  // show as a difference later.
  auto metadata = source.take_snapshot();
  if (!metadata) return std::unexpected(metadata.error());
  if (metadata->size != expected_size) return std::unexpected(std::string(kSourceSizeChanged));
  if (auto sought = source.seek_start(); !sought) return std::unexpected(sought.error());

  // Sized to the file (one byte more shows that it grew) and not cleared first: a check per file,
  // most of them small.
  const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(kReadSize, expected_size + 1));
  const auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  const std::span<std::uint8_t> buffer(storage.get(), size);
  Sha256 hash;
  std::uint64_t count = 0;
  for (;;) {
    auto n = source.read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    count += *n;
    // With 10 bytes expected the buffer holds 11, so one read can show the growth. An expected
    // size of 0 still gives a buffer of one byte; an empty one would read 0 and look like the end.
    if (count > expected_size) return std::unexpected(std::string(kSourceSizeChanged));
    hash.update(buffer.first(*n));
  }
  std::string digest = hex_encode(hash.finish());
  // The metadata showed the right size, so fewer bytes mean the file shrank during the read.
  if (count != expected_size) return std::unexpected(std::string(kSourceContentChanged));
  if (!expected_hash.empty() && expected_hash != digest) {
    return std::unexpected(std::string(kSourceContentChanged));
  }
  if (auto sought = source.seek_start(); !sought) return std::unexpected(sought.error());
  return digest;
}

}  // namespace veltrin
