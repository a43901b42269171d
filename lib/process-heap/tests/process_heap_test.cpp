#include <trelvon/process_heap/process_heap.hpp>

#include <gtest/gtest.h>
#include <malloc.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using trelvon::process_heap::configure;
using trelvon::process_heap::release_free;

// A block well above the default mapping threshold (128 KiB) and below the configured one.
constexpr std::size_t block_bytes = std::size_t{8} << 20;

TEST(ProcessHeap, FreedBlocksStayInTheHeapForReuse) {
  ASSERT_TRUE(configure());
  const struct mallinfo2 before = mallinfo2();
  void* block = std::malloc(block_bytes);
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, block_bytes);
  EXPECT_GE(trelvon::process_heap::usage().used_bytes, block_bytes);
  // Taken from the heap, not mapped on its own.
  EXPECT_EQ(mallinfo2().hblkhd, before.hblkhd);
  std::free(block);
  // Kept as free heap memory instead of being handed back to the kernel.
  EXPECT_GE(mallinfo2().fordblks, block_bytes);
  EXPECT_GE(trelvon::process_heap::usage().free_bytes, block_bytes);
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST(ProcessHeap, ReleaseFreeHandsBackThePagesABurstLeftFree) {
  ASSERT_TRUE(configure());
  // Many small blocks, as instances leave them, with one still in use above them: the free
  // memory lies below a live block, where no trim at the top of the heap reaches.
  constexpr std::size_t small = std::size_t{16} << 10;
  constexpr std::size_t total = std::size_t{96} << 20;
  std::vector<void*> blocks;
  for (std::size_t n = 0; n < total / small; ++n) {
    void* b = std::malloc(small);
    ASSERT_NE(b, nullptr);
    std::memset(b, 1, small);
    blocks.push_back(b);
  }
  void* kept = std::malloc(small);
  ASSERT_NE(kept, nullptr);
  std::memset(kept, 1, small);
  for (void* b : blocks) std::free(b);
  const std::size_t before = resident_bytes();
  EXPECT_TRUE(release_free());
  const std::size_t after = resident_bytes();
  EXPECT_LT(after + total / 2, before) << "resident before " << before << ", after " << after;
  std::free(kept);
}

// What a thread's work left free at the top of that thread's heap (no live block above it,
// where the heap would grow next) is handed back by `release_free` on that thread: with the
// configured threshold no free trims it there, and `malloc_trim` trims the top of the main
// heap only.
TEST(ProcessHeap, ReleaseFreeHandsBackTheTopOfTheCallingThreadsHeap) {
  ASSERT_TRUE(configure());
  constexpr std::size_t small = std::size_t{16} << 10;
  constexpr std::size_t total = std::size_t{48} << 20;
  std::size_t before = 0;
  std::size_t after = 0;
  std::size_t system_before = 0;
  std::size_t system_after = 0;
  std::thread burst([&] {
    std::vector<void*> blocks;
    // Below the blocks: nothing live is left above them once they are freed.
    blocks.reserve(total / small);
    for (std::size_t n = 0; n < total / small; ++n) {
      void* b = std::malloc(small);
      ASSERT_NE(b, nullptr);
      std::memset(b, 1, small);
      blocks.push_back(b);
    }
    for (void* b : blocks) std::free(b);
    before = resident_bytes();
    system_before = mallinfo2().arena;
    release_free();
    after = resident_bytes();
    system_after = mallinfo2().arena;
  });
  burst.join();
  // The heaps' memory from the system, and what is resident, both lose most of the burst.
  EXPECT_LT(system_after + total / 2, system_before)
      << "heap bytes before " << system_before << ", after " << system_after;
  EXPECT_LT(after + total / 2, before) << "resident before " << before << ", after " << after;
}

// The heaps of the process, as the C library lists them.
std::size_t heap_count() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (out == nullptr) return 0;
  malloc_info(0, out);
  std::fclose(out);
  std::size_t count = 0;
  for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++count;
  std::free(text);
  return count;
}

TEST(ProcessHeap, LimitedHeapsAreSharedByThreadsThatAllocateTogether) {
  ASSERT_TRUE(trelvon::process_heap::limit_heaps(2));
  // Eight threads, each holding a block while all the others allocate theirs: without the
  // limit each would take a heap of its own.
  constexpr int threads = 8;
  std::mutex mutex;
  std::condition_variable all_in;
  int holding = 0;
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      void* block = std::malloc(1024);
      std::memset(block, 1, 1024);
      std::unique_lock lock(mutex);
      ++holding;
      all_in.notify_all();
      all_in.wait(lock, [&] { return holding == threads; });
      lock.unlock();
      std::free(block);
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_LE(heap_count(), 2u);
}

}  // namespace
