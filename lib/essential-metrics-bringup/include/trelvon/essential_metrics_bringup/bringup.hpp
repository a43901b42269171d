// The essential-metrics pipeline's bring-up.
//
//   auto started = essential_metrics_bringup::start(spawner, config, node_id, write_store,
//                                                   cells, stop.child(), drain.child());
//
// In this order: builds the samples lossy batcher "essential_metrics" (policy from `config`,
// `BackendFlusher` over `write` as its flusher, forced close on `drain`), then spawns
// "essential metrics sampler" (the sample loop over `cells`, ends with `stop`), "essential
// metrics batcher" (ends once the sampler's handle is gone and its last batch is written, or
// at once when `drain` is cancelled) and "essential metrics retention" (sweeps
// `essential_metrics_node_samples` by `sampled_at`, ends with `stop`).
//
// `clock` drives the sample ticks, the batcher's delay and the retention sweeps (tests pass a
// ManualClock; it must outlive the tasks).
//
// Fails only when a task cannot be started (the system refused a thread); the tasks started
// before then keep running and end on their tokens.
#pragma once

#include <trelvon/essential_metrics_config/config.hpp>
#include <trelvon/essential_metrics_core/node_sample.hpp>
#include <trelvon/essential_metrics_sampler/cells.hpp>
#include <trelvon/ids/ids.hpp>
#include <trelvon/lossy_batcher/lossy_batcher.hpp>
#include <trelvon/managed_spawner/spawn.hpp>
#include <trelvon/observability_store_postgres/store.hpp>
#include <trelvon/task_kit/cancellation.hpp>

namespace trelvon::essential_metrics_bringup {

// The samples batcher's flusher: one `append_samples` per batch.
class BackendFlusher final : public lossy_batcher::Flusher<essential_metrics_core::NodeSample> {
 public:
  explicit BackendFlusher(observability_store_postgres::Store store) : store_(std::move(store)) {}
  tl::expected<void, lossy_batcher::FlushError> flush(
      const std::vector<essential_metrics_core::NodeSample>& batch) override;

 private:
  observability_store_postgres::Store store_;
};

[[nodiscard]] tl::expected<void, task_kit::SpawnError> start(
    managed_spawner::Spawn& spawner, const essential_metrics_config::EssentialMetricsConfig& config,
    ids::NodeId node_id, const observability_store_postgres::Store& write,
    essential_metrics_sampler::Cells cells, task_kit::CancellationToken stop,
    task_kit::CancellationToken drain, const task_kit::Clock& clock = task_kit::system_clock());

}  // namespace trelvon::essential_metrics_bringup
