/*
 * Updates the shared cells with relaxed atomics, one word at a time. A double is kept as its 64
 * bits, so adding to it takes a compare-exchange loop. Histogram buckets count separately and
 * become cumulative only when drained.
 */
#include <trelvon/essential_metrics_sampler/cells.hpp>

#include <algorithm>
#include <cmath>

namespace trelvon::essential_metrics_sampler {

// A failed exchange reloads `old`, so the sum is computed afresh and no concurrent change is lost.
void gauge::Cell::add(double delta) {
  std::uint64_t old = bits_.load(std::memory_order_relaxed);
  while (!bits_.compare_exchange_weak(
      old, std::bit_cast<std::uint64_t>(std::bit_cast<double>(old) + delta),
      std::memory_order_relaxed)) {
  }
}

void counter::Cell::raise_to(std::uint64_t v) {
  std::uint64_t old = value_.load(std::memory_order_relaxed);
  while (v > old && !value_.compare_exchange_weak(old, v, std::memory_order_relaxed)) {
  }
}

histogram::Cell::Cell(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()),
      counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1)) {}

void histogram::Cell::record(double v) {
  if (!std::isfinite(v)) return;
  // Finds the first bound not below `v`. With the dequeue bounds, 0.001 gives index 4 and 2 gives
  // 10, the extra slot past the last bound.
  const auto i = static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) -
                                          bounds_.begin());
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  std::uint64_t old = sum_bits_.load(std::memory_order_relaxed);
  while (!sum_bits_.compare_exchange_weak(
      old, std::bit_cast<std::uint64_t>(std::bit_cast<double>(old) + v),
      std::memory_order_relaxed)) {
  }
}

essential_metrics_core::BucketedHistogram histogram::Cell::drain() {
  essential_metrics_core::BucketedHistogram out;
  out.counts.reserve(bounds_.size() + 1);
  std::uint64_t total = 0;
  // Counts and sum are taken one by one, so a `record` running meanwhile can leave its count in
  // one sample and its value in the next.
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    total += counts_[i].exchange(0, std::memory_order_relaxed);
    out.counts.push_back(total);
  }
  out.sum = std::bit_cast<double>(
      sum_bits_.exchange(std::bit_cast<std::uint64_t>(0.0), std::memory_order_relaxed));
  return out;
}

}  // namespace trelvon::essential_metrics_sampler
