/*
 * Builds the events pipeline in order: batcher, emitter around its handle, batcher task, then
 * retention task. Events flow from the emitter through the batcher to a `BackendFlusher` on the
 * write store, which the retention sweep shares.
 */
#include <trelvon/observability_events_bringup/bringup.hpp>
#include <trelvon/retention_sweeper/retention_sweeper.hpp>

namespace trelvon::observability_events_bringup {

tl::expected<Started, task_kit::SpawnError> start(
    managed_spawner::Spawn& spawner, const ObservabilityEventsConfig& config, ids::NodeId node_id,
    const observability_store_postgres::Store& write, const observability_store_postgres::Store&,
    task_kit::CancellationToken stop, task_kit::CancellationToken drain) {
  auto batcher = lossy_batcher::lossy_batcher<StoredEvent>(
      "observability_events", config.lossy_batcher_policy,
      std::make_shared<BackendFlusher>(write, config.lossy_batcher_policy.policy().max_batch),
      std::move(drain));
  auto emitter = std::make_shared<Emitter>(node_id, std::move(batcher.handle));
  if (auto r = spawner.spawn("observability events batcher", std::move(batcher.driver)); !r) {
    return tl::unexpected(r.error());
  }
  // The task outlives this call, so its store and durations are captured by value; references to
  // `write` or `config` could dangle.
  auto retained =
      spawner.spawn("observability events retention",
                    [store = write, retention = config.retention,
                     interval = config.retention_sweep_interval, stop = std::move(stop)] {
                      observability_store_postgres::EventsRetention op{store};
                      retention_sweeper::run("observability_events", retention, interval, stop, op);
                    });
  // Returning here destroys the local emitter and with it the batcher's handle, so the batcher
  // task already started can end.
  if (!retained) return tl::unexpected(retained.error());
  return Started{std::move(emitter), config.vm_driver_hooks_policy};
}

}  // namespace trelvon::observability_events_bringup
