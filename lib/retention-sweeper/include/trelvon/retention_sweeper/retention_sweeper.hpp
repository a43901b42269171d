// The retention sweeper: every sweep interval, deletes what is older than now minus the
// retention.
//
//   spawner.spawn("observability events retention", [=, &store] {
//     retention_sweeper::run("observability_events", retention, interval, stop, retention_op);
//   });
//
// The first sweep runs at once; ticks missed while a sweep ran long are skipped. A sweep under
// way is not interrupted by cancellation; `run` returns when `cancel` is cancelled (at once,
// without sweeping, when it already is). A failed sweep logs WARN "retention sweep failed"
// (fields `name`, `error`) and the next tick sweeps again; a sweep that deleted rows logs
// DEBUG "retention swept" (`name`, `deleted`); one that deleted nothing logs nothing.
// Runs on the calling thread; `clock` drives the interval (tests pass a ManualClock).
#pragma once

#include <trelvon/observability_store_postgres/store.hpp>
#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/time.hpp>

#include <chrono>
#include <string_view>

namespace trelvon::retention_sweeper {

void run(std::string_view name, std::chrono::nanoseconds retention,
         std::chrono::nanoseconds sweep_interval, const task_kit::CancellationToken& cancel,
         observability_store_postgres::ApplyRetention& store,
         const task_kit::Clock& clock = task_kit::system_clock());

// Now minus `retention` in UTC microseconds; none when not representable.
[[nodiscard]] std::optional<timestamp::UtcMicros> cut_off(timestamp::UtcMicros now,
                                                          std::chrono::nanoseconds retention);

}  // namespace trelvon::retention_sweeper
