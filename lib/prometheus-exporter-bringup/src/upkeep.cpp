/*
 * Rotates the summaries' windows periodically, so that old slots are cleared even when nobody
 * renders the metrics.
 */
#include <trelvon/prometheus_exporter_bringup/upkeep.hpp>
#include <trelvon/task_kit/interval.hpp>

namespace trelvon::prometheus_exporter_bringup {

void upkeep(const PrometheusHandle& handle, const task_kit::CancellationToken& cancel,
            const task_kit::Clock& clock) {
  // The first tick is due one full period after the start.
  task_kit::Interval every(task_kit::saturating_add(clock.now(), upkeep_period), upkeep_period,
                           task_kit::MissedTick::skip, clock);
  while (every.tick(cancel)) handle.run_upkeep();
}

tl::expected<void, task_kit::SpawnError> start_upkeep(managed_spawner::Spawn& spawner,
                                                      PrometheusHandle handle,
                                                      task_kit::CancellationToken cancel) {
  // The task owns its handle and token, because `upkeep` takes both by reference and runs after
  // this function has returned.
  return spawner.spawn(
      "prometheus upkeep",
      [handle = std::move(handle), cancel = std::move(cancel)] { upkeep(handle, cancel); });
}

}  // namespace trelvon::prometheus_exporter_bringup
