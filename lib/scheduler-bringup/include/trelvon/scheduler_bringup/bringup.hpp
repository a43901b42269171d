// The node's task "scheduler": the scheduler loop over the node's store, started last in the
// node's start-up sequence.
//
//   Settings settings{.poll_interval = config.scheduler_poll_interval,
//                     .batch_max = config.scheduler_batch_max};
//   if (auto ok = start(spawner, settings, backend, stop.child()); !ok) { /* SpawnError */ }
//
// The task polls at once. It ends with success, after the INFO event "scheduler stopped", once
// `stop` is cancelled (a statement in flight runs to its end first), or with the loop's error
// (`trelvon::scheduler::Error`) at the first failed poll or registration, which the node's
// spawner turns into the task's error report.
//
// Threads: `start` does not wait; it is called by the start-up sequence.
#pragma once

#include <trelvon/backend_postgres/backend.hpp>
#include <trelvon/managed_spawner/spawn.hpp>
#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/thread.hpp>

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>

namespace trelvon::scheduler_bringup {

// The scheduler's settings (`TRELVON_SCHEDULER_POLL_INTERVAL_MS`, `TRELVON_SCHEDULER_BATCH_MAX`).
struct Settings {
  std::chrono::milliseconds poll_interval{1000};
  std::uint32_t batch_max = 64;
};

// The name of the task.
inline constexpr const char* task_name = "scheduler";

// Starts the task "scheduler" through `spawner`.
[[nodiscard]] tl::expected<void, task_kit::SpawnError> start(
    managed_spawner::Spawn& spawner, Settings settings, backend_postgres::PostgresBackend backend,
    task_kit::CancellationToken stop);

}  // namespace trelvon::scheduler_bringup
