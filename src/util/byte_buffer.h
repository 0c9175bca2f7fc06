#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace veltrin {

// Bytes whose storage is kept from one use to the next and never cleared first: for buffers each
// use fills before it reads them (part bodies, read buffers), where zeroing and faulting in
// megabytes per part or per file would cost more than the work done with them.
class ByteBuffer {
 public:
  // `size` bytes of unspecified content; the storage stays when it is large enough.
  std::span<std::uint8_t> resize(std::size_t size) {
    if (size > capacity_) {
      storage_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
      capacity_ = size;
    }
    size_ = size;
    return span();
  }

  std::span<std::uint8_t> span() const { return {storage_.get(), size_}; }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

}  // namespace veltrin
