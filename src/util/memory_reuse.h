#pragma once

namespace veltrin {

// Large buffers (part bodies, read buffers, received segments) are made and dropped per file. By
// default the C library maps each one afresh and unmaps it when dropped, so that every use faults
// all its pages in again and zeroes them: on a virtual machine that costs more than the work done
// with the buffer. Called once at start, before any thread: buffers up to 8 MiB come from the
// heap, few heaps serve all threads, and freed heap memory is kept for the next buffer instead of
// being given back at once.
void reuse_freed_memory();

// Gives back what the heap keeps unused, before work whose buffers are mapped apart (a large
// file's parts): what smaller files left kept would otherwise add to that work's peak.
void give_back_freed_memory();

}  // namespace veltrin
