#include <trelvon/process_heap/process_heap.hpp>

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace {

using trelvon::process_heap::configure;

// A block well above the default mapping threshold (128 KiB) and below the configured one.
constexpr std::size_t block_bytes = std::size_t{8} << 20;

TEST(ProcessHeap, FreedBlocksStayInTheHeapForReuse) {
  ASSERT_TRUE(configure());
  const struct mallinfo2 before = mallinfo2();
  void* block = std::malloc(block_bytes);
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, block_bytes);
  // Taken from the heap, not mapped on its own.
  EXPECT_EQ(mallinfo2().hblkhd, before.hblkhd);
  std::free(block);
  // Kept as free heap memory instead of being handed back to the kernel.
  EXPECT_GE(mallinfo2().fordblks, block_bytes);
}

}  // namespace
