// The byte bound of every batch of values: a batch closes before an item would take it past
// `max` bytes, and an item larger than the bound goes alone.
//
//   ByteBudget budget(default_max_bytes);
//   if (!budget.admits(item.size())) close_the_batch();
//   budget.add(item.size());
//   std::size_t n = prefix_within(records, max_bytes, bytes_of);   // the next statement's rows
//
// Used by the coalescing batcher (`run`), by the writers that batch on their own and by the
// statements that read values back, so that one statement carries what it can send and answer
// well within its time limit, and a batch holds that much memory, whatever its count.
#pragma once

#include <cstddef>
#include <limits>
#include <span>

namespace trelvon::batcher {

// The bytes one batch of values carries at most by default (64 MiB).
inline constexpr std::size_t default_max_bytes = std::size_t{64} << 20;

// The bytes of one batch being filled: an item is admitted while the batch is empty or while it
// keeps the batch within `max` bytes. Every batch of values is cut by it, in this library's
// `run` and in the writers that batch on their own.
class ByteBudget {
 public:
  explicit ByteBudget(std::size_t max) : max_(max) {}
  // Whether an item of `bytes` joins the batch: always into an empty batch, so that an item
  // larger than the bound goes alone.
  bool admits(std::size_t bytes) const {
    return items_ == 0 || (used_ <= max_ && bytes <= max_ - used_);
  }
  // Counts an admitted item (its bytes saturating).
  void add(std::size_t bytes) {
    ++items_;
    used_ = bytes > std::numeric_limits<std::size_t>::max() - used_
                ? std::numeric_limits<std::size_t>::max()
                : used_ + bytes;
  }
  std::size_t used() const { return used_; }

 private:
  std::size_t max_;
  std::size_t used_ = 0;
  std::size_t items_ = 0;
};

// How many of `items`, from the front, one batch takes under `max_bytes` (`weigh(item)` the bytes
// of each): at least one of a non-empty list.
template <typename T, typename Weigh>
std::size_t prefix_within(std::span<const T> items, std::size_t max_bytes, Weigh&& weigh) {
  ByteBudget budget(max_bytes);
  std::size_t n = 0;
  for (const T& item : items) {
    const std::size_t bytes = weigh(item);
    if (!budget.admits(bytes)) break;
    budget.add(bytes);
    ++n;
  }
  return n;
}

}  // namespace trelvon::batcher
