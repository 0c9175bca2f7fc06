/*
 * Collects an incoming body in a randomly named file and computes its MD5 on the way. Appended
 * bytes gather in a buffer; once enough are there, a drain takes over hashing and writing, while a
 * body that stays small is hashed and written in one go at the end. The order is create, append,
 * finish, then move_to; the destructor deletes the file unless it was moved.
 */
#include "storage/body_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "util/encoding.h"
#include "util/random.h"

namespace veltrin::dev {
namespace {

// A body goes to the drain in pieces this large, so that its hash follows the receiving closely
// and little of it is left to hash once the last byte is in.
constexpr std::size_t kHashedAtATime = 256 << 10;
static_assert(kHashedAtATime <= IoBuffer::kSize);

}  // namespace

std::expected<BodyFile, std::string> BodyFile::create(const std::filesystem::path& folder) {
  std::uint8_t name[16];
  random_fill(name);
  std::filesystem::path path = folder / (hex_encode(name) + ".body");
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!file.valid()) return std::unexpected(system_failure("create", path, errno));
  return BodyFile(std::move(path), std::move(file));
}

BodyFile::BodyFile(std::filesystem::path path, UniqueFd file)
    : path_(std::move(path)),
      file_(std::move(file)),
      room_(buffer_.bytes()),
      hash_(std::make_unique<Md5>()) {}

// Taking the path out of `other` keeps its destructor from unlinking the file. room_ stays valid
// because the memory it points to is on the heap, and so does the drain's reference to the hash.
BodyFile::BodyFile(BodyFile&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      file_(std::move(other.file_)),
      buffer_(std::move(other.buffer_)),
      room_(other.room_),
      buffered_(other.buffered_),
      size_(other.size_),
      hash_(std::move(other.hash_)),
      digest_(other.digest_),
      drain_(std::move(other.drain_)) {}

BodyFile::~BodyFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::expected<void, std::string> BodyFile::append(std::span<const char> bytes) {
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), room_.size() - buffered_);
    std::memcpy(room_.data() + buffered_, bytes.data(), n);
    buffered_ += n;
    size_ += n;
    bytes = bytes.subspan(n);
    // Up to a whole buffer is copied before this test, so pieces vary: one 600 KiB append goes
    // over as a single piece.
    if (buffered_ >= kHashedAtATime) hand_over();
  }
  // Write failures on the drain's thread surface in finish().
  return {};
}

void BodyFile::hand_over() {
  if (!drain_) {
    drain_ = std::make_unique<BodyDrain>(file_.get(), path_, *hash_);
    // The drain accepts only buffers from its own take(), so the bytes gathered so far are copied
    // into one.
    const std::span<char> first = drain_->take();
    std::memcpy(first.data(), room_.data(), buffered_);
    room_ = first;
  }
  drain_->hand_over(room_, buffered_);
  room_ = drain_->take();
  buffered_ = 0;
}

std::expected<void, std::string> BodyFile::flush() {
  if (drain_) {
    if (buffered_ > 0) drain_->hand_over(room_, buffered_);
    buffered_ = 0;
    auto drained = drain_->finish();
    // Ends the threads, so that finish() can close the descriptor with nobody using it.
    drain_.reset();
    return drained;
  }
  const auto chunk = as_bytes(std::string_view(room_.data(), buffered_));
  hash_->update(chunk);
  buffered_ = 0;
  return write_all(file_.get(), chunk, path_);
}

std::expected<void, std::string> BodyFile::finish() {
  if (auto flushed = flush(); !flushed) return flushed;
  digest_ = hash_->finish();
  // Nothing is synced: a stand-in's data need not survive a crash of the machine.
  if (file_.close() != 0) return std::unexpected(system_failure("close", path_, errno));
  return {};
}

std::expected<void, std::string> BodyFile::move_to(const std::filesystem::path& to) {
  if (::rename(path_.c_str(), to.c_str()) != 0) {
    return std::unexpected(system_failure("rename", path_, errno));
  }
  path_.clear();
  return {};
}

}  // namespace veltrin::dev
