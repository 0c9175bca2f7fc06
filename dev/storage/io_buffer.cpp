#include "storage/io_buffer.h"

#include <mutex>
#include <vector>

namespace veltrin::dev {
namespace {

// More than this many idle buffers go back to the system.
constexpr std::size_t kKeptIdle = 32;

struct Pool {
  std::mutex mutex;
  std::vector<std::unique_ptr<char[]>> idle;  // guarded by mutex
};

Pool& pool() {
  static Pool* const instance = new Pool;  // never destroyed: buffers may come back at exit
  return *instance;
}

}  // namespace

IoBuffer::IoBuffer() {
  Pool& shared = pool();
  {
    std::lock_guard lock(shared.mutex);
    if (!shared.idle.empty()) {
      bytes_ = std::move(shared.idle.back());
      shared.idle.pop_back();
      return;
    }
  }
  bytes_ = std::make_unique_for_overwrite<char[]>(kSize);
}

IoBuffer::~IoBuffer() {
  if (!bytes_) return;
  Pool& shared = pool();
  std::lock_guard lock(shared.mutex);
  if (shared.idle.size() < kKeptIdle) shared.idle.push_back(std::move(bytes_));
}

}  // namespace veltrin::dev
