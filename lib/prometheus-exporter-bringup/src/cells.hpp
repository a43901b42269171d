// The cells behind the Prometheus handles: one per series, updated with atomics only.
#pragma once

#include <trelvon/metrics/metrics.hpp>
#include <trelvon/task_kit/time.hpp>

#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace trelvon::prometheus_exporter_bringup::detail {

inline void add_double(std::atomic<std::uint64_t>& bits, double delta) {
  std::uint64_t old = bits.load(std::memory_order_relaxed);
  while (!bits.compare_exchange_weak(
      old, std::bit_cast<std::uint64_t>(std::bit_cast<double>(old) + delta),
      std::memory_order_relaxed)) {
  }
}

inline double load_double(const std::atomic<std::uint64_t>& bits) {
  return std::bit_cast<double>(bits.load(std::memory_order_relaxed));
}

class CounterCell final : public metrics::CounterFn {
 public:
  void increment(std::uint64_t n) override { value_.fetch_add(n, std::memory_order_relaxed); }
  void absolute(std::uint64_t v) override {
    std::uint64_t old = value_.load(std::memory_order_relaxed);
    while (v > old && !value_.compare_exchange_weak(old, v, std::memory_order_relaxed)) {
    }
  }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class GaugeCell final : public metrics::GaugeFn {
 public:
  void set(double v) override {
    bits_.store(std::bit_cast<std::uint64_t>(v), std::memory_order_relaxed);
  }
  void increment(double d) override { add_double(bits_, d); }
  void decrement(double d) override { add_double(bits_, -d); }
  double value() const { return load_double(bits_); }

 private:
  std::atomic<std::uint64_t> bits_{std::bit_cast<std::uint64_t>(0.0)};
};

// Counts per bucket (not cumulative; the last is the overflow above every bound) and the sum.
class HistogramCell final : public metrics::HistogramFn {
 public:
  explicit HistogramCell(std::shared_ptr<const std::vector<double>> bounds);
  void record(double v) override;

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf
    double sum = 0;
  };
  Snapshot snapshot() const;
  const std::vector<double>& bounds() const { return *bounds_; }

 private:
  std::shared_ptr<const std::vector<double>> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
  std::atomic<std::uint64_t> sum_bits_{std::bit_cast<std::uint64_t>(0.0)};
};

// The shape shared by every summary: log-scale buckets and the rotating window.
struct SummaryShape {
  // Bucket i (of `buckets`) holds values in (gamma^(i - 1 + min_exponent), gamma^(i +
  // min_exponent)]; the first also holds everything smaller, the last everything larger.
  double gamma;
  double log_gamma;
  int min_exponent;
  std::size_t buckets;
  std::size_t slots;
  task_kit::Duration slot_width;
  std::vector<double> quantiles;
  const task_kit::Clock* clock;

  static std::shared_ptr<const SummaryShape> make(task_kit::Duration window, std::size_t slots,
                                                  std::vector<double> quantiles,
                                                  const task_kit::Clock& clock);
  std::size_t index(double v) const;
  double value_of(std::size_t index) const;
};

class SummaryCell final : public metrics::HistogramFn {
 public:
  explicit SummaryCell(std::shared_ptr<const SummaryShape> shape);
  void record(double v) override;

  // Moves the window on to `now`: each slot span that passed clears the oldest slot.
  void rotate();

  struct Snapshot {
    std::vector<std::pair<double, double>> quantiles;  // (q, value); empty for an empty window
    double sum = 0;
    std::uint64_t count = 0;
  };
  Snapshot snapshot();

 private:
  struct Slot {
    explicit Slot(std::size_t buckets);
    void clear();
    std::unique_ptr<std::atomic<std::uint64_t>[]> counts;
    std::atomic<std::uint64_t> min_bits;
    std::atomic<std::uint64_t> max_bits;
    std::size_t size;
  };

  std::shared_ptr<const SummaryShape> shape_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::atomic<std::size_t> current_{0};
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> sum_bits_{std::bit_cast<std::uint64_t>(0.0)};
  std::mutex rotate_mutex_;
  task_kit::TimePoint slot_started_;
};

}  // namespace trelvon::prometheus_exporter_bringup::detail
