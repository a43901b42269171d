#include <trelvon/process_heap/process_heap.hpp>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <malloc.h>

namespace trelvon::process_heap {
namespace {

// Set once `configure` raised the trim threshold: the threshold `release_free` puts back.
std::atomic<bool> configured{false};
// One thread at a time lowers the threshold for its own trim.
std::mutex top_trim_mu;
// A block whose free goes through the C library's trimming of the block's heap (from 64 KiB).
constexpr std::size_t trim_block_bytes = std::size_t{64} << 10;

// The free top of the calling thread's heap back to the kernel. `malloc_trim` hands back the
// free pages inside every heap but the top of the main heap only; a thread's heap trims its top
// only when a free leaves more than the trim threshold there, which with the configured
// threshold (as large as such a heap may grow) never happens. So the threshold is lowered for
// the free of one block of this thread's heap, which trims that heap's top.
void release_own_top() {
  if (!configured.load()) return;  // the C library's threshold trims tops as blocks are freed
  std::lock_guard lock(top_trim_mu);
  if (mallopt(M_TRIM_THRESHOLD, 0) != 1) return;
  void* block = std::malloc(trim_block_bytes);
  if (block != nullptr) {
    // Written, so that the allocation is not left out.
    static_cast<volatile char*>(block)[0] = 0;
    std::free(block);
  }
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(trim_threshold_bytes));
}

}  // namespace

bool configure() {
  // Setting either threshold also ends the C library's own adjustment of both.
  const bool trim = mallopt(M_TRIM_THRESHOLD, static_cast<int>(trim_threshold_bytes)) == 1;
  const bool mmap = mallopt(M_MMAP_THRESHOLD, static_cast<int>(mmap_threshold_bytes)) == 1;
  if (trim) configured.store(true);
  return trim && mmap;
}

bool limit_heaps(std::size_t heaps) {
  return mallopt(M_ARENA_MAX, static_cast<int>(heaps)) == 1;
}

bool release_free() {
  release_own_top();
  return malloc_trim(0) == 1;
}

Usage usage() {
  const struct mallinfo2 info = mallinfo2();
  return Usage{.used_bytes = info.uordblks, .free_bytes = info.fordblks};
}

}  // namespace trelvon::process_heap
