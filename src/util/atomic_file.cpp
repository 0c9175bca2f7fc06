/*
 * Replaces a file by writing a sibling temporary, syncing it and renaming it over the target, and
 * clears away temporaries left by writers that died. Both write_file_atomic overloads end in
 * write_file_atomic_from, which does the file work. Writer and clean-up meet through flock: the
 * writer keeps an exclusive lock on its temporary until it closes it, and the clean-up deletes a
 * file only after taking that lock itself. Making and recognising names share kTagDigits and
 * kSuffix, so a change of form must suit both.
 */
#include "util/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <functional>
#include <system_error>

#include "util/encoding.h"
#include "util/file_io.h"
#include "util/random.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;

// Must stay even: atomic_temporary_path draws half as many random bytes, two digits to each.
constexpr std::size_t kTagDigits = 12;
constexpr std::string_view kSuffix = ".vtmp";
constexpr std::string_view kOlderSuffix = ".tmp";
// Where the umask is read without changing it (umask() itself would race other threads).
constexpr const char* kProcessStatus = "/proc/self/status";
// Stands in when the status file can't be opened or has no readable field; it turns 0666 into
// 0644.
constexpr mode_t kUsualUmask = 022;
constexpr std::size_t kWriteGathering = 1 << 16;

// Lower case only, as hex_encode writes it; a name with upper-case digits is not taken for a
// temporary.
bool is_tag(std::string_view text) {
  return text.size() == kTagDigits && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Read with plain system calls into a buffer on the stack: a restore asks for it for every file.
mode_t process_umask() {
  const UniqueFd status(::open(kProcessStatus, O_RDONLY | O_CLOEXEC));
  if (!status.valid()) return kUsualUmask;
  std::array<char, 512> text{};  // the field is on the second line
  std::size_t filled = 0;
  // A read may return less than was asked for, so this goes on until the end, an error or a full
  // buffer.
  while (filled < text.size()) {
    const ssize_t n = ::read(status.get(), text.data() + filled, text.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // The leading line break ties the match to the start of a line.
  constexpr std::string_view kField = "\nUmask:";
  const std::string_view all(text.data(), filled);
  const auto at = all.find(kField);
  if (at == std::string_view::npos) return kUsualUmask;
  std::string_view rest = all.substr(at + kField.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
    rest.remove_prefix(1);
  unsigned value = 0;
  // The field is octal: "0022" parses to 022, and the mask drops everything but permission bits.
  const auto parsed = std::from_chars(rest.data(), rest.data() + rest.size(), value, 8);
  if (parsed.ec == std::errc()) return static_cast<mode_t>(value & 0777);
  return kUsualUmask;
}

void sync_folder(const fs::path& folder) {
  // A bare file name has an empty parent path, which means the current folder.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Removes `path` when it is a plain file last written before `written_before` that no writer
// holds.
bool remove_if_stale(const fs::path& path, fs::file_time_type written_before) {
  struct stat seen {};
  // lstat does not follow links, so a symbolic link is seen as itself and refused.
  if (::lstat(path.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode)) return false;
  std::error_code error;
  const auto written = fs::last_write_time(path, error);
  if (error || written >= written_before) return false;
  // O_NOFOLLOW refuses a link put here since the lstat, and O_NONBLOCK keeps the open from hanging
  // on a FIFO.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  struct stat held {};
  // Still the file looked at, not one put in its place meanwhile.
  if (::fstat(fd.get(), &held) != 0 || held.st_dev != seen.st_dev || held.st_ino != seen.st_ino) {
    return false;
  }
  return ::unlink(path.c_str()) == 0;
}

}  // namespace

std::expected<void, std::string> write_file_atomic_from(
    const std::filesystem::path& path,
    const std::function<std::expected<void, std::string>(const PieceWriter&)>& produce,
    mode_t mode) {
  // The same folder means the same file system in the usual case, which rename needs.
  const fs::path temp = atomic_temporary_path(path);
  // Owner bits only until the data is in; the others, if asked for, come after.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0600));
  if (fd.get() < 0) return std::unexpected(system_failure("create", temp, errno));
  // Only a clean-up looking at this very file could refuse it, and it leaves a new file alone.
  (void)::flock(fd.get(), LOCK_EX | LOCK_NB);

  // Small pieces are gathered so that the file goes out in large writes.
  std::string pending;
  const PieceWriter write = [&](std::string_view piece) -> std::expected<void, std::string> {
    // With 60000 bytes pending, a piece of 10000 would pass 65536, so the pending bytes go out
    // first and the piece starts the next batch.
    if (pending.size() + piece.size() > kWriteGathering && !pending.empty()) {
      if (auto written = write_all(fd.get(), as_bytes(pending), temp); !written) return written;
      pending.clear();
    }
    // Nothing is pending here, since a piece this large has just forced it out, so writing
    // directly keeps the order.
    if (piece.size() >= kWriteGathering) return write_all(fd.get(), as_bytes(piece), temp);
    pending.append(piece);
    return {};
  };
  // Each later step runs only while `written` holds success, so the first failure is the one
  // reported.
  auto written = produce(write);
  if (written && !pending.empty()) written = write_all(fd.get(), as_bytes(pending), temp);
  // fchmod ignores the umask, so usual_file_mode takes it off by hand. A mode such as 0600 needs
  // no second step.
  if (written && (mode & ~mode_t{0600}) != 0 && ::fchmod(fd.get(), usual_file_mode(mode)) != 0) {
    written = std::unexpected(system_failure("chmod", temp, errno));
  }
  // Must come before the rename, or a crash could leave the target's name on data that never
  // reached the disk.
  if (written && ::fsync(fd.get()) != 0)
    written = std::unexpected(system_failure("sync", temp, errno));
  // Closed by hand so that a late write error still stops the rename.
  if (written && fd.close() != 0) written = std::unexpected(system_failure("close", temp, errno));
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) {
    written = std::unexpected(system_failure("rename", path, errno));
  }
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  // Makes the rename itself last through a crash; a failure here is not reported, as the new
  // content is already in place.
  sync_folder(path.parent_path());
  return {};
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> data,
                                                   mode_t mode) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  return write_file_atomic_from(
      path, [&](const PieceWriter& write) { return write(text); }, mode);
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view data, mode_t mode) {
  return write_file_atomic(path, as_bytes(data), mode);
}

std::filesystem::path atomic_temporary_path(const std::filesystem::path& target) {
  std::uint8_t tag[kTagDigits / 2];
  random_fill(tag);
  return target.parent_path() / ("." + hex_encode(tag) + std::string(kSuffix));
}

mode_t usual_file_mode(mode_t requested) {
  return requested & ~process_umask();
}

bool is_atomic_temporary_name(std::string_view name) {
  if (!name.starts_with('.')) return false;
  if (name.size() == 1 + kTagDigits + kSuffix.size() && name.ends_with(kSuffix)) {
    return is_tag(name.substr(1, kTagDigits));
  }
  // ".<target>.<tag>.tmp", the target's name at least one byte long.
  const std::size_t tail = 1 + kTagDigits + kOlderSuffix.size();
  // The tail is 17 bytes, so the shortest match has 19, such as ".a.0123456789ab.tmp", where `dot`
  // is 2.
  if (name.size() < 2 + tail || !name.ends_with(kOlderSuffix)) return false;
  const std::size_t dot = name.size() - tail;
  return name[dot] == '.' && is_tag(name.substr(dot + 1, kTagDigits));
}

std::size_t remove_stale_temporaries(const std::filesystem::path& folder,
                                     const std::function<bool(std::string_view)>& ours,
                                     std::filesystem::file_time_type written_before) {
  std::size_t removed = 0;
  std::error_code error;
  // An error ends the walk, and the count so far is returned; a missing folder gives 0.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    // The view points into a temporary path, so `ours` must not keep it after returning.
    if (!ours(it->path().filename().native())) continue;
    if (remove_if_stale(it->path(), written_before)) ++removed;
  }
  return removed;
}

std::size_t remove_stale_atomic_temporaries(const std::filesystem::path& folder,
                                            std::filesystem::file_time_type written_before) {
  return remove_stale_temporaries(folder, is_atomic_temporary_name, written_before);
}

}  // namespace veltrin
