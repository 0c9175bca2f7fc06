#include "util/memory_reuse.h"

#include <malloc.h>

namespace veltrin {
namespace {

// The C library's ceiling for this setting on 64-bit systems; larger parts are mapped as before.
constexpr int kHeapBufferLimit = 32 << 20;
// What the heap may keep unused before it is trimmed: a few bodies of files of one part.
constexpr int kKeptFreeMemory = 16 << 20;
// Buffers are made on one thread and dropped on another (parts, prepared files, segments); with a
// heap per thread, what one heap frees would wait there while another grows.
constexpr int kHeaps = 2;

}  // namespace

void reuse_freed_memory() {
  (void)mallopt(M_MMAP_THRESHOLD, kHeapBufferLimit);
  (void)mallopt(M_TRIM_THRESHOLD, kKeptFreeMemory);
  (void)mallopt(M_ARENA_MAX, kHeaps);
}

}  // namespace veltrin
