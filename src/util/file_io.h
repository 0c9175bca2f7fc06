#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace veltrin {

// An owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() { (void)close(); }
  // Closing can report a late write error, so callers that care close explicitly.
  int close();

 private:
  int fd_ = -1;
};

// "<step> <path>: <system message>", the path cut as echo_path does.
std::string system_failure(std::string_view step, const std::filesystem::path& path, int err);

// Writes everything, going on after short writes and interruptions.
std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> data,
                                           const std::filesystem::path& path);

// The whole file; nullopt when there is no file there (nothing at the path, or a plain file where
// one of its folders should be).
std::expected<std::optional<std::string>, std::string> read_file_if_present(
    const std::filesystem::path& path);

}  // namespace veltrin
