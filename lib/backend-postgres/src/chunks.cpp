#include "chunks.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

namespace trelvon::backend_postgres::chunks {
namespace {

// The gear table: one fixed pseudo-random word per byte value (splitmix64 from a fixed seed).
// Its values decide where chunks end, so they never change: a change would only make the next
// store of each running instance write all its chunks again, but for nothing.
constexpr std::array<std::uint64_t, 256> make_gear() {
  std::array<std::uint64_t, 256> out{};
  std::uint64_t x = 0x7265'6c76'6f6e'6765ULL;
  for (auto& v : out) {
    x += 0x9e37'79b9'7f4a'7c15ULL;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58'476d'1ce4'e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d0'49bb'1331'11ebULL;
    v = z ^ (z >> 31);
  }
  return out;
}
constexpr std::array<std::uint64_t, 256> gear = make_gear();

// The rolling hash shifts left, so its top bits depend on the last 64 bytes at most. A boundary
// falls where the top bits of the mask are all zero: 18 of them before the average size (rarely),
// 14 after it (often), which keeps chunk sizes close to the average.
constexpr std::uint64_t top_bits(int n) {
  return ~std::uint64_t{0} << (64 - n);
}
constexpr std::uint64_t mask_before_average = top_bits(18);
constexpr std::uint64_t mask_after_average = top_bits(14);

std::size_t next_boundary(const std::uint8_t* p, std::size_t n) {
  if (n <= min_bytes) return n;
  const std::size_t limit = std::min(n, max_bytes);
  const std::size_t normal = std::min(average_bytes, limit);
  std::uint64_t h = 0;
  std::size_t i = min_bytes;
  for (; i < normal; ++i) {
    h = (h << 1) + gear[p[i]];
    if ((h & mask_before_average) == 0) return i + 1;
  }
  for (; i < limit; ++i) {
    h = (h << 1) + gear[p[i]];
    if ((h & mask_after_average) == 0) return i + 1;
  }
  return limit;
}

}  // namespace

Hash hash_of(std::span<const std::uint8_t> bytes) {
  Hash out{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != hash_bytes) {
    std::abort();  // SHA-256 of a buffer in memory cannot fail
  }
  return out;
}

std::vector<Chunk> split(std::span<const std::uint8_t> bytes) {
  std::vector<Chunk> out;
  out.reserve(bytes.size() / average_bytes + 1);
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const std::size_t size = next_boundary(bytes.data() + offset, bytes.size() - offset);
    out.push_back(Chunk{offset, size, hash_of(bytes.subspan(offset, size))});
    offset += size;
  }
  return out;
}

}  // namespace trelvon::backend_postgres::chunks
