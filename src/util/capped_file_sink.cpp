/*
 * Keeps a log file within a byte cap by deleting it and starting again when the next record would
 * not fit. CappedFileSink formats a record and passes it to CappedFile::append, which cuts it,
 * makes sure a file is open, measures that file and then writes. An fd_ of -1 means no file is
 * open, a state append recovers from by reopening.
 */
#include "util/capped_file_sink.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "util/encoding.h"
#include "util/file_io.h"

namespace veltrin::log {
namespace {

std::expected<void, std::string> remove_file(const std::filesystem::path& path) {
  // A file that is already gone counts as deleted.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(system_failure("delete", path, errno));
  }
  return {};
}

// Opens for appending, after deleting a file that is already at or over the cap.
std::expected<int, std::string> open_capped(const std::filesystem::path& path, std::uint64_t cap) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(system_failure("create folder", path.parent_path(), ec.value()));
  }
  struct stat st {};
  // When stat fails, as for a missing file, the open below creates the file or reports the error.
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= cap) {
    if (auto removed = remove_file(path); !removed) return std::unexpected(removed.error());
  }
  // O_APPEND puts each write at the current end, even after another process has changed the file's
  // length.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(system_failure("open", path, errno));
  return fd;
}

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::string cut_record(std::string_view text, std::uint64_t limit) {
  if (text.size() <= limit) return std::string(text);
  const bool line = text.ends_with('\n');
  const std::string note = fmt::format("…({} bytes){}", text.size(), line ? "\n" : "");
  // For 5000 bytes ending in a line break and a limit of 100, the note takes 16 bytes ("…" is
  // three), leaving 84 for the text.
  std::size_t end = limit > note.size() ? static_cast<std::size_t>(limit - note.size()) : 0;
  // A UTF-8 sequence is at most four bytes long, so three steps back reach its start.
  for (int step = 0; step < 3 && end > 0 && is_continuation(text[end]); ++step)
    --end;
  std::string cut(text.substr(0, end));
  cut += note;
  return cut;
}

std::expected<CappedFile, std::string> CappedFile::open(std::filesystem::path path,
                                                        std::uint64_t cap) {
  auto fd = open_capped(path, cap);
  if (!fd) return std::unexpected(fd.error());
  return CappedFile(std::move(path), cap, *fd);
}

// The source is left with -1, so its destructor does not close the descriptor now held here.
CappedFile::CappedFile(CappedFile&& other) noexcept
    : path_(std::move(other.path_)), cap_(other.cap_), fd_(std::exchange(other.fd_, -1)) {}

CappedFile& CappedFile::operator=(CappedFile&& other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    cap_ = other.cap_;
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

CappedFile::~CappedFile() {
  close();
}

void CappedFile::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// Overwrites fd_ without closing it, so callers must come here with no file open.
std::expected<void, std::string> CappedFile::reopen() {
  auto fd = open_capped(path_, cap_);
  if (!fd) return std::unexpected(fd.error());
  fd_ = *fd;
  return {};
}

std::expected<void, std::string> CappedFile::start_over() {
  // Closing first leaves fd_ at -1 if a later step fails, which is what makes the next append try
  // again.
  close();
  if (auto removed = remove_file(path_); !removed) return removed;
  return reopen();
}

std::expected<void, std::string> CappedFile::append(std::string_view whole) {
  const std::string cut = cut_record(whole, record_limit(cap_));
  const std::string_view text = cut;
  // A failed start-over leaves no file open; the next text tries again.
  if (fd_ < 0) {
    if (auto opened = reopen(); !opened) return opened;
  }
  // The file's own size rather than a count of what we wrote, so a file that someone else
  // appended to or truncated is still measured right.
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(system_failure("stat", path_, errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // With a cap of 1000 and 900 bytes in the file, 100 more still fit and 101 start it over. An
  // empty file is never restarted, as that would gain no room.
  if (size > 0 && size + text.size() > cap_) {
    if (auto fresh = start_over(); !fresh) return fresh;
  }
  return write_all(fd_, as_bytes(text), path_);
}

std::expected<std::shared_ptr<CappedFileSink>, std::string> CappedFileSink::open(
    std::filesystem::path path, std::uint64_t cap) {
  auto file = CappedFile::open(std::move(path), cap);
  if (!file) return std::unexpected(file.error());
  return std::make_shared<CappedFileSink>(std::move(*file));
}

// base_sink calls this with its mutex held, which gives CappedFile the locking it lacks.
void CappedFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  if (auto written = file_.append({line.data(), line.size()}); !written) {
    spdlog::throw_spdlog_ex(written.error());
  }
}

}  // namespace veltrin::log
