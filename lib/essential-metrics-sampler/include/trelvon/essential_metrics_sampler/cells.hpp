// The sampler's shared cells: the dozen node figures that the components record through the
// process-wide recorder and that the sample loop reads.
//
//   auto made = essential_metrics_sampler::recorder::make();
//   made.cells.workers->set(4);               // what a registered gauge handle does
//   auto h = made.cells.action_dequeue->drain();   // cumulative counts since the last drain
//
// Every cell is its own shared allocation, so a handle keeps its cell alive. Updates are
// lock-free atomics from any thread; the sample loop is the only one that drains histograms.
#pragma once

#include <trelvon/essential_metrics_core/node_sample.hpp>

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace trelvon::essential_metrics_sampler {

namespace gauge {
// The bits of one 64-bit float.
class Cell {
 public:
  void set(double v) { bits_.store(std::bit_cast<std::uint64_t>(v), std::memory_order_relaxed); }
  void add(double delta);
  double get() const { return std::bit_cast<double>(bits_.load(std::memory_order_relaxed)); }

 private:
  std::atomic<std::uint64_t> bits_{std::bit_cast<std::uint64_t>(0.0)};
};
}  // namespace gauge

namespace counter {
class Cell {
 public:
  void add(std::uint64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  // Raises the value to `v` when larger; never lowers it.
  void raise_to(std::uint64_t v);
  std::uint64_t get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};
}  // namespace counter

namespace histogram {
// One count per ascending upper bound plus the overflow count, and the float sum.
class Cell {
 public:
  explicit Cell(std::span<const double> bounds);
  // Ignores NaN and infinities; a value at or below zero counts in the first bucket.
  void record(double v);
  // Takes every count (in bucket order) and the sum, leaving zeros; the counts come back
  // cumulative.
  essential_metrics_core::BucketedHistogram drain();
  std::span<const double> bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
  std::atomic<std::uint64_t> sum_bits_{std::bit_cast<std::uint64_t>(0.0)};
};
}  // namespace histogram

inline constexpr std::array<double, 10> action_dequeue_bounds{
    0.00001, 0.00003, 0.0001, 0.0003, 0.001, 0.003, 0.01, 0.03, 0.1, 1};
inline constexpr std::array<double, 12> action_handling_bounds{0.05, 0.1, 0.25, 0.5, 1,  2.5,
                                                               5,    10,  30,   45,  60, 300};

struct Cells {
  std::shared_ptr<gauge::Cell> workers = std::make_shared<gauge::Cell>();
  std::shared_ptr<gauge::Cell> action_capacity = std::make_shared<gauge::Cell>();
  std::shared_ptr<gauge::Cell> dispatch_queue_slots_in_use = std::make_shared<gauge::Cell>();
  std::shared_ptr<gauge::Cell> last_completion_time = std::make_shared<gauge::Cell>();
  std::shared_ptr<counter::Cell> actions_acquired = std::make_shared<counter::Cell>();
  std::shared_ptr<counter::Cell> actions_released = std::make_shared<counter::Cell>();
  std::shared_ptr<counter::Cell> runtimes_revived = std::make_shared<counter::Cell>();
  std::shared_ptr<counter::Cell> runtimes_evicted = std::make_shared<counter::Cell>();
  std::shared_ptr<counter::Cell> actions_completed = std::make_shared<counter::Cell>();
  std::shared_ptr<counter::Cell> essential_metrics_drops = std::make_shared<counter::Cell>();
  std::shared_ptr<counter::Cell> observability_events_drops = std::make_shared<counter::Cell>();
  std::shared_ptr<histogram::Cell> action_dequeue =
      std::make_shared<histogram::Cell>(action_dequeue_bounds);
  std::shared_ptr<histogram::Cell> action_handling =
      std::make_shared<histogram::Cell>(action_handling_bounds);
};

}  // namespace trelvon::essential_metrics_sampler
