// The C heap's settings for this system's programs.
//
//   int main() {
//     trelvon::process_heap::configure();   // first, before any other thread starts
//     ...
//   }
//
// A workflow instance grows its promise table by one entry per call and frees everything when
// it ends. With the C library's defaults, memory freed at the top of the heap is handed back to
// the kernel as soon as 128 KiB are free there, and blocks from 128 KiB up are mapped and
// unmapped one by one; every page taken back has to be faulted in again by the next instance,
// which on virtual machines costs more than the work done on it. `configure` keeps freed memory
// for reuse: only more than `trim_threshold_bytes` of free memory at the top of a heap is handed
// back, and only blocks of `mmap_threshold_bytes` and more are mapped on their own; what a burst
// leaves free is handed back by `release_free`, which the program calls when it has let go of
// much at once.
//
// Process-wide; called once by trelvon-node and trelvon-bridge at start, on the main thread
// before any other thread exists (and by the VM benchmarks, so that they measure what the
// programs run).
#pragma once

#include <cstddef>

namespace trelvon::process_heap {

inline constexpr std::size_t trim_threshold_bytes = std::size_t{64} << 20;
inline constexpr std::size_t mmap_threshold_bytes = std::size_t{32} << 20;

// False when the C library refused a setting (the defaults then stay in force).
bool configure();

// At most `heaps` heaps for the whole process (the C library's default is eight per core, a
// thread taking a heap of its own whenever the others are busy). For a program whose threads
// mostly wait and then serve a burst together: every heap a burst touched keeps the pages that
// its remaining blocks sit in, so fewer heaps keep fewer pages. Threads that allocate at the same
// moment then share heaps and may wait on each other's locks. Process-wide; called on the main
// thread before any other thread exists. False when the C library refused.
bool limit_heaps(std::size_t heaps);

// Hands the free memory back to the kernel: the free pages inside every heap, and the free top
// of the main heap and of the calling thread's heap (the top of another thread's heap, with
// the configured threshold, stays until that thread calls this or a later block reuses it; so
// the thread that did a burst's work calls it). For after a burst, once much has been freed
// that will not be needed again soon: a page handed back costs a fault when it is used again.
// Takes each heap's lock in turn while it walks that heap (allocations on it wait meanwhile).
// Any thread. True when some memory was handed back.
bool release_free();

// What every heap holds together, in use and free (the C library's counts; part of the free
// memory may have been handed back already). Takes each heap's lock in turn; any thread.
struct Usage {
  std::size_t used_bytes;
  std::size_t free_bytes;
};
Usage usage();

}  // namespace trelvon::process_heap
