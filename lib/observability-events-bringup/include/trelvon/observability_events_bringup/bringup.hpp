// The events pipeline's bring-up: the events lossy batcher ("observability_events") writing
// into the write store, its task "observability events batcher" (ends when the emitter and
// every driver hook holding it are gone, or when `drain` is cancelled), and the task
// "observability events retention" (sweeps events and instance state; ends with `stop`).
//
//   auto events = observability_events_bringup::start(spawner, config, node_id, write, read,
//                                                     stop.child(), drain.child());
//   factory_observability = {events->emitter, events->vm_driver_hooks_policy};
//
// Fails only when a task cannot be started (the system refused a thread).
#pragma once

#include <trelvon/managed_spawner/spawn.hpp>
#include <trelvon/observability_events_bringup/config.hpp>
#include <trelvon/observability_events_bringup/emitter.hpp>
#include <trelvon/task_kit/cancellation.hpp>

#include <memory>

namespace trelvon::observability_events_bringup {

struct Started {
  std::shared_ptr<Emitter> emitter;
  VmDriverHooksPolicy vm_driver_hooks_policy;
};

[[nodiscard]] tl::expected<Started, task_kit::SpawnError> start(
    managed_spawner::Spawn& spawner, const ObservabilityEventsConfig& config, ids::NodeId node_id,
    const observability_store_postgres::Store& write,
    const observability_store_postgres::Store& read, task_kit::CancellationToken stop,
    task_kit::CancellationToken drain);

}  // namespace trelvon::observability_events_bringup
