// Large snapshots as chunks: content-defined boundaries, so that bytes left unchanged between two
// snapshots of a run fall into the same chunks even when what precedes them grew or shrank, and
// each chunk named by the SHA-256 of its bytes.
#pragma once

#include <trelvon/backend_postgres/backend.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace trelvon::backend_postgres::chunks {

// Snapshots from this size on are stored as chunks; smaller ones stay in their row.
inline constexpr std::size_t chunked_from = snapshot_chunked_from;
// Chunk sizes: at least `min_bytes` (but the last), about `average_bytes`, at most `max_bytes`.
inline constexpr std::size_t min_bytes = std::size_t{16} << 10;
inline constexpr std::size_t average_bytes = std::size_t{64} << 10;
inline constexpr std::size_t max_bytes = snapshot_chunk_max_bytes;

inline constexpr std::size_t hash_bytes = 32;
using Hash = std::array<std::uint8_t, hash_bytes>;

Hash hash_of(std::span<const std::uint8_t> bytes);

struct Chunk {
  std::size_t offset = 0;
  std::size_t size = 0;
  Hash hash{};
};

// The chunks of `bytes`, in order, covering every byte once. Empty input gives no chunk.
std::vector<Chunk> split(std::span<const std::uint8_t> bytes);

}  // namespace trelvon::backend_postgres::chunks
