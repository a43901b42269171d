#include "../src/chunks.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace trelvon::backend_postgres::chunks {
namespace {

std::vector<std::uint8_t> noise(std::size_t n, std::uint64_t seed) {
  std::vector<std::uint8_t> out(n);
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

// Chunks cover the input once, in order, within their size bounds (the last may be shorter), on
// random bytes and on bytes that never repeat a pattern (all zeros: no boundary ever falls, so
// every chunk is as long as allowed); and bytes inserted at the front leave the chunks after the
// first boundary or two as they were.
TEST(Chunks, SplitCoversTheInputWithinTheBoundsAndResynchronises) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"shorter than the smallest chunk", noise(1000, 1)},
      {"random", noise(8 << 20, 2)},
      {"zeros", std::vector<std::uint8_t>(3 << 20, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto chunks = split(c.bytes);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].offset, offset);
      EXPECT_LE(chunks[i].size, max_bytes);
      if (i + 1 < chunks.size()) {
        EXPECT_GE(chunks[i].size, min_bytes);
      }
      EXPECT_EQ(chunks[i].hash,
                hash_of(std::span<const std::uint8_t>(c.bytes).subspan(offset, chunks[i].size)));
      offset += chunks[i].size;
    }
    EXPECT_EQ(offset, c.bytes.size());
  }

  const auto bytes = noise(8 << 20, 3);
  auto shifted = noise(100, 4);
  shifted.insert(shifted.end(), bytes.begin(), bytes.end());
  const auto before = split(bytes), after = split(shifted);
  EXPECT_GT(before.size(), (8u << 20) / max_bytes);
  std::size_t kept = 0;
  for (const Chunk& c : after) {
    for (const Chunk& b : before) kept += c.hash == b.hash ? 1 : 0;
  }
  EXPECT_GE(kept + 2, before.size());
}

}  // namespace
}  // namespace trelvon::backend_postgres::chunks
