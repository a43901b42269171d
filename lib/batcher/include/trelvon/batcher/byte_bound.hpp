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
//
// `StatementBound` is the bound a writer cuts its statements by as the server's time allows: a
// statement that outlived its limit is never sent again whole (see the class).
#pragma once

#include <trelvon/task_kit/backoff.hpp>
#include <trelvon/task_kit/time.hpp>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <span>
#include <utility>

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

// The byte bound of one writer's statements as the server's time allows. It is `max` (the
// batch's bound) while statements end within their limit. A statement that outlived its limit
// (cancelled there, `outlived`) is not sent again whole: the next statement carries at most half
// the bytes it carried, and so on down to one row (`take` always gives the first), after a pause
// that grows with each such statement in a row (25 ms doubling to 1 s). Statements that end in
// time (`succeeded`) clear the pause, and every `regrow_after` of them in a row double the bound
// back, up to `max`: a server that was slow for a while gets the full bound again, while one
// that stays slow costs one cancelled statement in about `regrow_after` at most. So a writer's
// progress never depends on the server having the time for `max` bytes in one statement; how
// many bytes it has the time for is the statement limit's doing (the node's request-lock and pin
// lifetimes, see the root README).
//
//   StatementBound bound;                              // one per writer, on its own thread
//   std::size_t n = bound.take(rows, weigh);           // the next statement's rows
//   if (outlived_its_limit) pause(bound.outlived(bytes_of_those_n));   // then the rows again
//   else bound.succeeded();
//
// Not thread-safe: one writer's thread uses it.
class StatementBound {
 public:
  // The successful statements in a row after which the bound doubles back.
  static constexpr std::size_t regrow_after = 8;

  explicit StatementBound(std::size_t max = default_max_bytes)
      : max_(std::max<std::size_t>(max, 1)), bytes_(max_) {}

  // The most bytes the next statement carries (its first row always, however large).
  std::size_t bytes() const { return bytes_; }
  std::size_t max() const { return max_; }

  // How many of `items`, from the front, the next statement takes (`weigh(item)` the bytes of
  // each): at least one of a non-empty list.
  template <typename T, typename Weigh>
  std::size_t take(std::span<const T> items, Weigh&& weigh) const {
    return prefix_within(items, bytes_, std::forward<Weigh>(weigh));
  }

  // A statement that carried `carried` bytes outlived its limit: the next carries at most half
  // of them (below one row's bytes, one row). Returns the pause before it.
  task_kit::Duration outlived(std::size_t carried) {
    bytes_ = std::max<std::size_t>(std::min(carried, bytes_) / 2, 1);
    in_time_ = 0;
    const task_kit::Duration pause = pause_.current();
    pause_.advance();
    return pause;
  }

  // A statement ended within its limit (whatever its answer).
  void succeeded() {
    pause_.reset();
    if (bytes_ >= max_) return;
    if (++in_time_ < regrow_after) return;
    in_time_ = 0;
    bytes_ = bytes_ > max_ / 2 ? max_ : bytes_ * 2;
  }

  // Whether statements are cut below `max` now.
  bool reduced() const { return bytes_ < max_; }

 private:
  std::size_t max_;
  std::size_t bytes_;
  std::size_t in_time_ = 0;
  task_kit::Backoff pause_;
};

}  // namespace trelvon::batcher
