#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "crypto/digest.h"
#include "storage/body_drain.h"
#include "storage/io_buffer.h"
#include "util/file_io.h"

namespace veltrin::dev {

// A request body received straight into a file, hashed on the way: a part is written once and
// never held whole in memory. A body of more than 256 KiB is hashed and written by a drain,
// 256 KiB at a time while the rest arrives; a small one needs no threads. The file goes away with
// the object unless it was moved elsewhere.
class BodyFile {
 public:
  // A new empty file in `folder`.
  static std::expected<BodyFile, std::string> create(const std::filesystem::path& folder);

  BodyFile(BodyFile&& other) noexcept;
  BodyFile& operator=(BodyFile&&) = delete;
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;
  ~BodyFile();

  std::expected<void, std::string> append(std::span<const char> bytes);
  // Writes out what is still buffered and closes the file; size() and md5() are final then.
  std::expected<void, std::string> finish();

  std::uint64_t size() const { return size_; }
  const Md5Digest& md5() const { return digest_; }
  // Renames the finished file to `to`, replacing what is there.
  std::expected<void, std::string> move_to(const std::filesystem::path& to);

 private:
  BodyFile(std::filesystem::path path, UniqueFd file);
  std::expected<void, std::string> flush();
  // Hands the filled buffer to the drain, started on the first, and takes the next one.
  void hand_over();

  std::filesystem::path path_;  // empty once moved away
  UniqueFd file_;
  IoBuffer buffer_;
  std::span<char> room_;  // buffer_'s bytes, or the drain's buffer being filled
  std::size_t buffered_ = 0;
  std::uint64_t size_ = 0;
  std::unique_ptr<Md5> hash_;
  Md5Digest digest_{};
  std::unique_ptr<BodyDrain> drain_;  // after file_ and hash_, which it uses
};

}  // namespace veltrin::dev
