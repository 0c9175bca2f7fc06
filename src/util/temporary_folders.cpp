/*
 * Records the folders this process writes temporaries into, and clears those recorded by runs that
 * have ended. note_in sets the log folder first; the first note after that creates and locks a
 * randomly named file there, and later notes append to it. At a later start,
 * remove_temporaries_of_ended_runs tries the lock of each note file and works through those it can
 * take. The state sits in one Notes object guarded by its mutex.
 */
#include "util/temporary_folders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>

#include "util/atomic_file.h"
#include "util/encoding.h"
#include "util/file_io.h"
#include "util/logging.h"
#include "util/random.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;

const log::Logger kLog{"veltrin"};
constexpr std::string_view kNoteSuffix = ".folders";

// This process's note file, opened on the first folder it notes.
struct Notes {
  std::mutex mutex;
  fs::path log_folder;
  UniqueFd file;
  std::set<fs::path> noted;
};

// The object is never deleted, so the file and its lock stay held until the process exits,
// whatever order statics are destroyed in.
Notes& notes() {
  static Notes* const instance = new Notes();
  return *instance;
}

std::expected<UniqueFd, std::string> open_note_file(const fs::path& log_folder) {
  std::error_code error;
  fs::create_directories(log_folder, error);
  if (error) return std::unexpected(error.message());
  std::uint8_t tag[8];
  random_fill(tag);
  const fs::path path = log_folder / (hex_encode(tag) + std::string(kNoteSuffix));
  // O_EXCL refuses a name that already exists, so a run cannot take over another run's notes.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600));
  if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
    return std::unexpected(system_failure("create", path, errno));
  return fd;
}

// The folders a note file names: absolute paths, each ended by a NUL (no path holds one).
std::vector<fs::path> noted_folders(int fd) {
  std::string bytes;
  char buffer[8192];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    bytes.append(buffer, static_cast<std::size_t>(n));
  std::vector<fs::path> folders;
  std::size_t start = 0;
  // Bytes after the last NUL are dropped, so a path cut short by a kill is not taken for a folder:
  // "/a", NUL, "/b" gives only /a.
  for (std::size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1) {
    fs::path folder(bytes.substr(start, end - start));
    if (folder.is_absolute()) folders.push_back(std::move(folder));
  }
  return folders;
}

}  // namespace

void TemporaryFolders::note_in(std::filesystem::path log_folder) {
  Notes& n = notes();
  std::lock_guard lock(n.mutex);
  n.log_folder = std::move(log_folder);
}

void TemporaryFolders::note(const std::filesystem::path& folder) {
  Notes& n = notes();
  std::lock_guard lock(n.mutex);
  if (n.log_folder.empty() || n.noted.contains(folder)) return;
  std::error_code error;
  const fs::path absolute = fs::absolute(folder, error);
  if (error) return;
  if (!n.file.valid()) {
    auto opened = open_note_file(n.log_folder);
    if (!opened) {
      kLog.warn("cannot note a folder of temporaries", {{"error", opened.error()}});
      // An empty log folder turns noting off, so the failure is logged once and not at every later
      // write.
      n.log_folder.clear();
      return;
    }
    n.file = std::move(*opened);
  }
  std::string line = absolute.native();
  line.push_back('\0');
  if (auto written = write_all(n.file.get(), as_bytes(line), absolute); !written) {
    kLog.warn("cannot note a folder of temporaries", {{"error", written.error()}});
    return;
  }
  // Entered only after the write succeeded, so a folder that failed is tried again at its next
  // note.
  n.noted.insert(folder);
}

std::size_t remove_temporaries_of_ended_runs(const std::filesystem::path& log_folder,
                                             const IsTemporaryName& ours,
                                             std::filesystem::file_time_type written_before) {
  std::size_t removed = 0;
  std::error_code error;
  for (fs::directory_iterator it(log_folder, error), end; !error && it != end;
       it.increment(error)) {
    const fs::path path = it->path();
    if (!path.native().ends_with(kNoteSuffix) || !it->is_regular_file()) continue;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // Held: that run goes on.
    if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // The lock is still held here, which keeps another starting process from working on the same
    // file meanwhile.
    for (const fs::path& folder : noted_folders(fd.get()))
      removed += remove_stale_temporaries(folder, ours, written_before);
    ::unlink(path.c_str());
  }
  return removed;
}

}  // namespace veltrin
