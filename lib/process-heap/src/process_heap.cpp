#include <trelvon/process_heap/process_heap.hpp>

#include <malloc.h>

namespace trelvon::process_heap {

bool configure() {
  // Setting either threshold also ends the C library's own adjustment of both.
  const bool trim = mallopt(M_TRIM_THRESHOLD, static_cast<int>(trim_threshold_bytes)) == 1;
  const bool mmap = mallopt(M_MMAP_THRESHOLD, static_cast<int>(mmap_threshold_bytes)) == 1;
  return trim && mmap;
}

bool limit_heaps(std::size_t heaps) {
  return mallopt(M_ARENA_MAX, static_cast<int>(heaps)) == 1;
}

bool release_free() {
  return malloc_trim(0) == 1;
}

Usage usage() {
  const struct mallinfo2 info = mallinfo2();
  return Usage{.used_bytes = info.uordblks, .free_bytes = info.fordblks};
}

}  // namespace trelvon::process_heap
