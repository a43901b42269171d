/*
 * Connects metric names to shared cells and reads those cells back as a node sample. Registration
 * picks a cell by exact name and metric kind and wraps it in a handle; other names get a null
 * pointer. Updates then go from the handle straight to the cell, without the recorder. `sample`
 * later reads the same cells and turns doubles and pairs of counters into unsigned figures. Gauges
 * and counters keep their values from one sample to the next, while the histograms start again
 * from zero.
 */
#include <trelvon/essential_metrics_sampler/recorder.hpp>

#include <cmath>
#include <limits>
#include <string_view>

namespace trelvon::essential_metrics_sampler::recorder {
namespace {

class GaugeHandle final : public metrics::GaugeFn {
 public:
  explicit GaugeHandle(std::shared_ptr<gauge::Cell> cell) : cell_(std::move(cell)) {}
  void set(double v) override { cell_->set(v); }
  void increment(double d) override { cell_->add(d); }
  // Adds the negated amount, so both directions share the cell's one atomic addition.
  void decrement(double d) override { cell_->add(-d); }

 private:
  std::shared_ptr<gauge::Cell> cell_;
};

class CounterHandle final : public metrics::CounterFn {
 public:
  explicit CounterHandle(std::shared_ptr<counter::Cell> cell) : cell_(std::move(cell)) {}
  void increment(std::uint64_t n) override { cell_->add(n); }
  void absolute(std::uint64_t v) override { cell_->raise_to(v); }

 private:
  std::shared_ptr<counter::Cell> cell_;
};

class HistogramHandle final : public metrics::HistogramFn {
 public:
  explicit HistogramHandle(std::shared_ptr<histogram::Cell> cell) : cell_(std::move(cell)) {}
  void record(double v) override { cell_->record(v); }

 private:
  std::shared_ptr<histogram::Cell> cell_;
};

// Returns the first label of that name wherever it stands in the list, or null. The pointer leads
// into `key`, so it must not be kept beyond the life of that key.
const metrics::Label* find_label(const metrics::Key& key, std::string_view name) {
  for (const auto& l : key.labels) {
    if (l.key == name) return &l;
  }
  return nullptr;
}

}  // namespace

// Registering a name twice gives two handles on one cell. As labels are not looked at, gauges that
// differ only in labels overwrite each other's value.
std::shared_ptr<metrics::GaugeFn> Recorder::register_gauge(const metrics::Key& key) {
  std::shared_ptr<gauge::Cell> cell;
  if (key.name == "trelvon_worker_process_pool_workers") {
    cell = cells_.workers;
  } else if (key.name == "trelvon_worker_process_pool_action_capacity") {
    cell = cells_.action_capacity;
  } else if (key.name == "trelvon_worker_remote_pool_dispatch_queue_slots_in_use") {
    cell = cells_.dispatch_queue_slots_in_use;
  } else if (key.name == "trelvon_worker_process_pool_last_action_completed_timestamp_seconds") {
    cell = cells_.last_completion_time;
  } else {
    return nullptr;
  }
  return std::make_shared<GaugeHandle>(std::move(cell));
}

std::shared_ptr<metrics::CounterFn> Recorder::register_counter(const metrics::Key& key) {
  std::shared_ptr<counter::Cell> cell;
  if (key.name == "trelvon_worker_process_pool_actions_acquired_total") {
    cell = cells_.actions_acquired;
  } else if (key.name == "trelvon_worker_process_pool_actions_released_total") {
    cell = cells_.actions_released;
  } else if (key.name == "trelvon_execution_driver_instances_revived_total") {
    cell = cells_.runtimes_revived;
  } else if (key.name == "trelvon_execution_driver_instances_evicted_total") {
    cell = cells_.runtimes_evicted;
  } else if (key.name == "trelvon_worker_process_pool_actions_completed_total") {
    cell = cells_.actions_completed;
  } else if (key.name == "trelvon_lossy_batcher_dropped_total") {
    // Several batchers share this metric name, so the label decides which cell counts the drop.
    // Without the label there is nothing to choose by, and the key is not kept.
    const metrics::Label* batcher = find_label(key, "batcher");
    if (batcher == nullptr) return nullptr;
    if (batcher->value == "essential_metrics") {
      cell = cells_.essential_metrics_drops;
    } else if (batcher->value == "observability_events") {
      cell = cells_.observability_events_drops;
    } else {
      return nullptr;
    }
  } else {
    return nullptr;
  }
  return std::make_shared<CounterHandle>(std::move(cell));
}

std::shared_ptr<metrics::HistogramFn> Recorder::register_histogram(const metrics::Key& key) {
  std::shared_ptr<histogram::Cell> cell;
  if (key.name == "trelvon_worker_remote_execute_remote_request_worker_wait_seconds") {
    cell = cells_.action_dequeue;
  } else if (key.name == "trelvon_worker_remote_pool_action_handling_seconds") {
    cell = cells_.action_handling;
  } else {
    return nullptr;
  }
  return std::make_shared<HistogramHandle>(std::move(cell));
}

Made make() {
  Cells cells;
  // Copying `Cells` copies shared pointers, not the cells, so the returned copy reads what the
  // recorder's handles write.
  return Made{std::make_shared<Recorder>(cells), cells};
}

std::uint64_t gauge_to_unsigned(double v) {
  // Written as a negated comparison because NaN compares false with everything; `v <= 0` would let
  // NaN through to the cast.
  if (!(v > 0)) return 0;  // negative, zero and NaN
  // 2^64 exactly: every double at or above it is out of range.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  // The checks above leave only values that fit, which matters because casting an out-of-range
  // double to an integer is undefined.
  return static_cast<std::uint64_t>(v);
}

std::optional<timestamp::UtcMicros> completion_time(double unix_seconds) {
  if (!(unix_seconds > 0)) return std::nullopt;
  // Drops what is finer than a microsecond: 1700000000.1234567 becomes 1700000000123456.
  const double micros = std::trunc(unix_seconds * 1e6);
  // 2^63 exactly: at or above it the value does not fit.
  const std::int64_t m = micros >= 9223372036854775808.0 ? std::numeric_limits<std::int64_t>::max()
                                                         : static_cast<std::int64_t>(micros);
  // Seconds by floor division; the instant must lie within the engine's calendar range.
  const std::int64_t seconds = m / 1'000'000;
  // `m` is not negative here, so the remainder is at most 999999 and the product, at most
  // 999999000, fits in 32 bits.
  const auto nanos = static_cast<std::uint32_t>(m % 1'000'000) * 1000u;
  // A value clamped to the largest 64-bit number lies some 292,000 years after 1970, so infinity
  // and huge inputs end here as well.
  if (!timestamp::check_range(timestamp::UtcInstant{seconds, nanos})) return std::nullopt;
  return timestamp::UtcMicros{m};
}

essential_metrics_core::NodeSample sample(const Cells& cells, const ids::NodeId& node_id) {
  essential_metrics_core::NodeSample s{.node_id = node_id};
  // The counters are read one by one while other threads may write them, so a pair can be out of
  // step. If an action is acquired and released between the two reads, only its release is seen.
  const std::uint64_t acquired = cells.actions_acquired->get();
  const std::uint64_t released = cells.actions_released->get();
  const std::uint64_t revived = cells.runtimes_revived->get();
  const std::uint64_t evicted = cells.runtimes_evicted->get();
  s.sampled_at = timestamp::UtcMicros::now();
  s.worker_pool_size = gauge_to_unsigned(cells.workers->get());
  s.max_in_flight_actions = gauge_to_unsigned(cells.action_capacity->get());
  s.queued_action_dispatches = gauge_to_unsigned(cells.dispatch_queue_slots_in_use->get());
  s.actions_completed_total = cells.actions_completed->get();
  s.last_action_completed_at = completion_time(cells.last_completion_time->get());
  // Draining takes the observations out of the cells: if this sample is dropped later, they are
  // lost with it.
  s.action_dequeue_seconds = cells.action_dequeue->drain();
  s.action_handling_seconds = cells.action_handling->drain();
  s.essential_metrics_dropped_total = cells.essential_metrics_drops->get();
  s.observability_events_dropped_total = cells.observability_events_drops->get();
  // Compared before subtracting because unsigned values wrap: 1 acquired and 2 released would
  // otherwise give 2^64 - 1.
  s.in_flight_actions = acquired > released ? acquired - released : 0;
  s.driven_vm_runtimes = revived > evicted ? revived - evicted : 0;
  return s;
}

}  // namespace trelvon::essential_metrics_sampler::recorder
