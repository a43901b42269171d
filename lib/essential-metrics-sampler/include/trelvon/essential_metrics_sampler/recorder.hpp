// The sampler's recorder: the first branch of the process-wide fan-out. It keeps a fixed set of
// metric names in the shared `Cells` and gives every other name an empty handle, so the name
// matching happens once, at registration, and a kept handle costs one atomic operation.
//
//   auto made = recorder::make();            // the recorder and the cells it writes
//   ... install made.recorder (through the fan-out) ...
//   NodeSample s = recorder::sample(made.cells, node_id);   // by the sample loop
//
// Kept names (label sets ignored unless said): the gauges
// `trelvon_worker_process_pool_workers`, `..._action_capacity`,
// `trelvon_worker_remote_pool_dispatch_queue_slots_in_use`,
// `trelvon_worker_process_pool_last_action_completed_timestamp_seconds`; the counters
// `trelvon_worker_process_pool_actions_{acquired,released,completed}_total`,
// `trelvon_execution_driver_instances_{revived,evicted}_total`, and
// `trelvon_lossy_batcher_dropped_total` with `batcher` = "essential_metrics" or
// "observability_events" (every reason in one cell); the histograms
// `trelvon_worker_remote_execute_remote_request_worker_wait_seconds` and
// `trelvon_worker_remote_pool_action_handling_seconds`.
//
// Threads: registration and handles from any thread; `sample` from the sample loop only (it
// drains the histograms).
#pragma once

#include <trelvon/essential_metrics_core/node_sample.hpp>
#include <trelvon/essential_metrics_sampler/cells.hpp>
#include <trelvon/ids/ids.hpp>
#include <trelvon/metrics/metrics.hpp>

#include <memory>
#include <optional>

namespace trelvon::essential_metrics_sampler::recorder {

class Recorder final : public metrics::Recorder {
 public:
  explicit Recorder(Cells cells) : cells_(std::move(cells)) {}
  std::shared_ptr<metrics::CounterFn> register_counter(const metrics::Key& key) override;
  std::shared_ptr<metrics::GaugeFn> register_gauge(const metrics::Key& key) override;
  std::shared_ptr<metrics::HistogramFn> register_histogram(const metrics::Key& key) override;

 private:
  Cells cells_;
};

struct Made {
  std::shared_ptr<Recorder> recorder;
  Cells cells;  // the sampler handle: the same cells as the recorder's
};

[[nodiscard]] Made make();

// One node sample at the current UTC time. Gauges become unsigned by truncation (negative and
// NaN give 0, beyond 2^64 - 1 gives 2^64 - 1); `in_flight_actions` and `driven_vm_runtimes`
// are differences of counters, 0 when negative; the histograms are drained.
[[nodiscard]] essential_metrics_core::NodeSample sample(const Cells& cells,
                                                        const ids::NodeId& node_id);

// The gauge of a completion time (Unix seconds) as a UTC instant: none at or below 0, for NaN,
// or outside 0000-01-01..9999-12-31.
[[nodiscard]] std::optional<timestamp::UtcMicros> completion_time(double unix_seconds);

// A gauge value as an unsigned figure (see `sample`).
[[nodiscard]] std::uint64_t gauge_to_unsigned(double v);

}  // namespace trelvon::essential_metrics_sampler::recorder
