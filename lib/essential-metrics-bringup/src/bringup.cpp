/*
 * Joins the sampler, the lossy batcher and the retention sweeper into three spawned tasks. Samples
 * pass from the sampler through the batcher's handle to its driver, which gives batches to
 * `BackendFlusher` and so to the store. Retention works beside them on its own copy of the store.
 */
#include <trelvon/essential_metrics_bringup/bringup.hpp>
#include <trelvon/essential_metrics_sampler/sampler.hpp>
#include <trelvon/retention_sweeper/retention_sweeper.hpp>

namespace trelvon::essential_metrics_bringup {

using essential_metrics_core::NodeSample;

tl::expected<void, lossy_batcher::FlushError> BackendFlusher::flush(
    const std::vector<NodeSample>& batch) {
  // The batch goes to the store in one call, and a failure is passed on as its message text alone.
  auto r = store_.append_samples(batch);
  if (!r) return tl::unexpected(lossy_batcher::FlushError{r.error().message()});
  return {};
}

tl::expected<void, task_kit::SpawnError> start(
    managed_spawner::Spawn& spawner, const essential_metrics_config::EssentialMetricsConfig& config,
    ids::NodeId node_id, const observability_store_postgres::Store& write,
    essential_metrics_sampler::Cells cells, task_kit::CancellationToken stop,
    task_kit::CancellationToken drain, const task_kit::Clock& clock) {
  // The handle and the driver part ways here: the handle moves into the sampler's task and goes
  // away with it, which lets the batcher finish.
  auto batcher = lossy_batcher::lossy_batcher<NodeSample>(
      "essential_metrics", config.lossy_batcher_policy, std::make_shared<BackendFlusher>(write),
      std::move(drain), clock);
  // The batcher's driver is the next task: should the sampler not start, dropping the driver
  // unstarted is all there is to undo.
  auto sampled = spawner.spawn(
      "essential metrics sampler",
      [interval = config.sample_interval, cells = std::move(cells), node_id,
       handle = std::move(batcher.handle), stop, &clock]() mutable {
        essential_metrics_sampler::run(interval, cells, node_id, std::move(handle), stop, clock);
      });
  // Returning here destroys `batcher.driver` before it has run.
  if (!sampled) return sampled;
  if (auto r = spawner.spawn("essential metrics batcher", std::move(batcher.driver)); !r) {
    return r;
  }
  // `write` is a reference, so the task captures its own copy of the store. This is the last use
  // of `stop`, which can therefore be moved, while the sampler needed a copy.
  return spawner.spawn("essential metrics retention", [store = write, retention = config.retention,
                                                       interval = config.retention_sweep_interval,
                                                       stop = std::move(stop), &clock] {
    observability_store_postgres::SamplesRetention op{store};
    retention_sweeper::run("essential_metrics", retention, interval, stop, op, clock);
  });
}

}  // namespace trelvon::essential_metrics_bringup
