// The task "prometheus upkeep": runs the Prometheus handle's upkeep every 5 seconds, the first
// time 5 seconds after the start, until the token is cancelled.
//
//   auto started = prometheus_exporter_bringup::start_upkeep(spawner, handle, stop.child());
//
// `upkeep` runs on the calling thread and returns (with success) once `cancel` is cancelled;
// an upkeep under way finishes first.
#pragma once

#include <trelvon/managed_spawner/spawn.hpp>
#include <trelvon/prometheus_exporter_bringup/recorder.hpp>
#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/time.hpp>

#include <chrono>

namespace trelvon::prometheus_exporter_bringup {

inline constexpr std::chrono::seconds upkeep_period{5};

void upkeep(const PrometheusHandle& handle, const task_kit::CancellationToken& cancel,
            const task_kit::Clock& clock = task_kit::system_clock());

// Spawns "prometheus upkeep" running `upkeep` on `cancel`.
[[nodiscard]] tl::expected<void, task_kit::SpawnError> start_upkeep(
    managed_spawner::Spawn& spawner, PrometheusHandle handle, task_kit::CancellationToken cancel);

}  // namespace trelvon::prometheus_exporter_bringup
