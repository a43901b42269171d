/*
 * Keeps observations in atomics and condenses them into snapshots for rendering. A histogram cell
 * counts into fixed buckets for its whole life, while a summary cell counts into log-scale buckets
 * held in a ring of time slots and merges the slots when quantiles are wanted. `record` takes no
 * lock, so the count, sum and extremes of one observation become visible one after another.
 * `rotate` alone takes a mutex, and a summary's `snapshot` calls it first so that expired slots
 * are cleared before the merge.
 */
#include "cells.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace trelvon::prometheus_exporter_bringup::detail {
namespace {

// Relative error of a summary quantile: (gamma - 1) / (gamma + 1), about 1 %.
constexpr double summary_gamma = 1.02;
// Values from 1e-9 to 1e13 get buckets of their own; beyond, the end buckets hold them.
constexpr double summary_min = 1e-9;
constexpr double summary_max = 1e13;

// A failed exchange reloads `old`, so the loop ends either when `v` is stored or when another
// thread has stored something at least as low.
void lower_to(std::atomic<std::uint64_t>& bits, double v) {
  std::uint64_t old = bits.load(std::memory_order_relaxed);
  while (v < std::bit_cast<double>(old) &&
         !bits.compare_exchange_weak(old, std::bit_cast<std::uint64_t>(v),
                                     std::memory_order_relaxed)) {
  }
}

void raise_to(std::atomic<std::uint64_t>& bits, double v) {
  std::uint64_t old = bits.load(std::memory_order_relaxed);
  while (v > std::bit_cast<double>(old) &&
         !bits.compare_exchange_weak(old, std::bit_cast<std::uint64_t>(v),
                                     std::memory_order_relaxed)) {
  }
}

constexpr double inf = std::numeric_limits<double>::infinity();

}  // namespace

HistogramCell::HistogramCell(std::shared_ptr<const std::vector<double>> bounds)
    : bounds_(std::move(bounds)),
      counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_->size() + 1)) {}

void HistogramCell::record(double v) {
  // One NaN added to the sum would keep it NaN for good.
  if (std::isnan(v)) return;
  const auto& b = *bounds_;
  // The first bound not below `v` makes upper bounds inclusive, as `le` demands: with bounds 0.1
  // and 0.5, a value of 0.5 goes to index 1 and 0.7 to index 2, the overflow bucket.
  const auto i = static_cast<std::size_t>(std::lower_bound(b.begin(), b.end(), v) - b.begin());
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  add_double(sum_bits_, v);
}

HistogramCell::Snapshot HistogramCell::snapshot() const {
  Snapshot s;
  s.cumulative.reserve(bounds_->size() + 1);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i <= bounds_->size(); ++i) {
    // Running totals: bucket counts 2, 3, 1 become 2, 5, 6. The last entry doubles as the
    // observation count.
    total += counts_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(total);
  }
  s.sum = load_double(sum_bits_);
  return s;
}

std::shared_ptr<const SummaryShape> SummaryShape::make(task_kit::Duration window, std::size_t slots,
                                                       std::vector<double> quantiles,
                                                       const task_kit::Clock& clock) {
  auto s = std::make_shared<SummaryShape>();
  s->gamma = summary_gamma;
  s->log_gamma = std::log(summary_gamma);
  // With gamma 1.02 the exponents run from -1047 to 1512, which makes 2560 buckets in every slot
  // of every summary.
  s->min_exponent = static_cast<int>(std::floor(std::log(summary_min) / s->log_gamma));
  const int max_exponent = static_cast<int>(std::ceil(std::log(summary_max) / s->log_gamma));
  s->buckets = static_cast<std::size_t>(max_exponent - s->min_exponent + 1);
  s->slots = slots;
  s->slot_width = window / static_cast<task_kit::Duration::rep>(slots);
  s->quantiles = std::move(quantiles);
  // Only the address is kept, so the clock must outlive every cell that uses this shape.
  s->clock = &clock;
  return s;
}

std::size_t SummaryShape::index(double v) const {
  // Zero and negative values have no usable logarithm and must leave here, before `std::log`.
  if (!(v > summary_min)) return 0;
  if (v >= summary_max) return buckets - 1;
  // Rounding up picks the bucket whose upper edge is at or above `v`: 1.0 has exponent 0 and so
  // index 1047, and `value_of` reports it as 2 / 2.02, about 0.990.
  const auto exponent = static_cast<long>(std::ceil(std::log(v) / log_gamma));
  return static_cast<std::size_t>(
      std::clamp<long>(exponent - min_exponent, 0, static_cast<long>(buckets) - 1));
}

double SummaryShape::value_of(std::size_t index) const {
  // The middle of the bucket in relative terms, so that the error is the same either side.
  const double upper = std::pow(gamma, static_cast<double>(index) + min_exponent);
  return 2 * upper / (gamma + 1);
}

SummaryCell::Slot::Slot(std::size_t buckets)
    : counts(std::make_unique<std::atomic<std::uint64_t>[]>(buckets)),
      min_bits(std::bit_cast<std::uint64_t>(inf)),
      max_bits(std::bit_cast<std::uint64_t>(-inf)),
      size(buckets) {}

void SummaryCell::Slot::clear() {
  for (std::size_t i = 0; i < size; ++i) counts[i].store(0, std::memory_order_relaxed);
  min_bits.store(std::bit_cast<std::uint64_t>(inf), std::memory_order_relaxed);
  max_bits.store(std::bit_cast<std::uint64_t>(-inf), std::memory_order_relaxed);
}

SummaryCell::SummaryCell(std::shared_ptr<const SummaryShape> shape)
    : shape_(std::move(shape)), slot_started_(shape_->clock->now()) {
  for (std::size_t i = 0; i < shape_->slots; ++i) {
    slots_.push_back(std::make_unique<Slot>(shape_->buckets));
  }
}

void SummaryCell::record(double v) {
  if (std::isnan(v)) return;
  // Count and sum cover the cell's whole life; just the slot data below expires with the window.
  count_.fetch_add(1, std::memory_order_relaxed);
  add_double(sum_bits_, v);
  Slot& slot = *slots_[current_.load(std::memory_order_relaxed)];
  slot.counts[shape_->index(v)].fetch_add(1, std::memory_order_relaxed);
  lower_to(slot.min_bits, v);
  raise_to(slot.max_bits, v);
}

void SummaryCell::rotate() {
  std::lock_guard lock(rotate_mutex_);
  const auto now = shape_->clock->now();
  if (now - slot_started_ < shape_->slot_width) return;
  const auto spans = static_cast<std::size_t>((now - slot_started_) / shape_->slot_width);
  // The current slot holds the newest observations: it stays, however long ago it began.
  const std::size_t steps = std::min(spans, shape_->slots - 1);
  for (std::size_t i = 0; i < steps; ++i) {
    const std::size_t next = (current_.load(std::memory_order_relaxed) + 1) % shape_->slots;
    // The slot after the current one is the oldest in the ring; it is emptied before `current_`
    // points new observations at it.
    slots_[next]->clear();
    current_.store(next, std::memory_order_relaxed);
  }
  // Advances by whole spans, not to `now`, to keep the remainder: at a width of 10 s and 25 s
  // elapsed, the start moves 20 s and 5 s still count.
  slot_started_ += shape_->slot_width * static_cast<task_kit::Duration::rep>(spans);
}

SummaryCell::Snapshot SummaryCell::snapshot() {
  rotate();
  Snapshot s;
  s.count = count_.load(std::memory_order_relaxed);
  s.sum = load_double(sum_bits_);
  std::vector<std::uint64_t> merged(shape_->buckets, 0);
  double lowest = inf;
  double highest = -inf;
  std::uint64_t total = 0;
  for (const auto& slot : slots_) {
    for (std::size_t i = 0; i < shape_->buckets; ++i) {
      const auto n = slot->counts[i].load(std::memory_order_relaxed);
      merged[i] += n;
      total += n;
    }
    lowest = std::min(lowest, load_double(slot->min_bits));
    highest = std::max(highest, load_double(slot->max_bits));
  }
  // An empty window yields no quantiles, but the lifetime count and sum are already filled in.
  if (total == 0) return s;
  for (double q : shape_->quantiles) {
    // The rank of the quantile among the window's observations, from 1.
    const auto rank = std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(total))));
    std::uint64_t seen = 0;
    std::size_t i = 0;
    for (; i < shape_->buckets; ++i) {
      seen += merged[i];
      if (seen >= rank) break;
    }
    double v = shape_->value_of(std::min(i, shape_->buckets - 1));
    // Exact at the ends, and never outside what was observed.
    if (q <= 0) v = lowest;
    if (q >= 1) v = highest;
    s.quantiles.emplace_back(q, std::clamp(v, lowest, highest));
  }
  return s;
}

}  // namespace trelvon::prometheus_exporter_bringup::detail
