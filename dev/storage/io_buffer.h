#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace veltrin::dev {

// A buffer for moving object bytes between a socket and a file, taken from a pool and handed
// back when dropped: fresh memory costs a page fault per page each time, more than the copy.
class IoBuffer {
 public:
  static constexpr std::size_t kSize = 1 << 20;

  IoBuffer();
  IoBuffer(IoBuffer&&) noexcept = default;
  IoBuffer& operator=(IoBuffer&&) noexcept = default;
  IoBuffer(const IoBuffer&) = delete;
  IoBuffer& operator=(const IoBuffer&) = delete;
  ~IoBuffer();

  std::span<char> bytes() const { return {bytes_.get(), kSize}; }

 private:
  std::unique_ptr<char[]> bytes_;
};

}  // namespace veltrin::dev
