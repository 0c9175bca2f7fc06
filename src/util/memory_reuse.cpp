#include "util/memory_reuse.h"

#include <malloc.h>

namespace veltrin {
namespace {

// Bodies of files of a few MiB and smaller buffers. Larger ones are mapped as before: a list
// that grows through tens of megabytes (a task of many files) would leave holes in the heap.
constexpr int kHeapBufferLimit = 8 << 20;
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

void give_back_freed_memory() {
  (void)malloc_trim(0);
}

}  // namespace veltrin
