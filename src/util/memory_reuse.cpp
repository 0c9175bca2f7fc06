#include "util/memory_reuse.h"

#include <malloc.h>

namespace veltrin {
namespace {

// The C library's ceiling for this setting on 64-bit systems; larger parts are mapped as before.
constexpr int kHeapBufferLimit = 32 << 20;
// What the heap may keep unused before it is trimmed: the parts in flight of one large file.
constexpr int kKeptFreeMemory = 64 << 20;

}  // namespace

void reuse_freed_memory() {
  (void)mallopt(M_MMAP_THRESHOLD, kHeapBufferLimit);
  (void)mallopt(M_TRIM_THRESHOLD, kKeptFreeMemory);
}

}  // namespace veltrin
