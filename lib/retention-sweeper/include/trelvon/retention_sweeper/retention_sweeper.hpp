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
// (fields `name`, `error`) and the next tick sweeps again; every sweep that succeeded logs INFO
// "retention swept" (`name`, `deleted`, `took_ms`), so that one sees it run and keep up.
//
// Metrics, labelled `name`: `trelvon_retention_deleted_rows_total` counts the rows deleted;
// `trelvon_retention_oldest_kept_age_seconds` is, as of the last sweep, the age of the oldest
// row kept (0 when none is), which stays near the retention while the sweeps keep up.
// Runs on the calling thread; `clock` drives the interval (tests pass a ManualClock).
#pragma once

#include <trelvon/observability_store_postgres/store.hpp>
#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/time.hpp>

#include <chrono>
#include <string_view>

namespace trelvon::retention_sweeper {

inline constexpr std::string_view deleted_rows_metric = "trelvon_retention_deleted_rows_total";
inline constexpr std::string_view oldest_kept_age_metric =
    "trelvon_retention_oldest_kept_age_seconds";

void run(std::string_view name, std::chrono::nanoseconds retention,
         std::chrono::nanoseconds sweep_interval, const task_kit::CancellationToken& cancel,
         observability_store_postgres::ApplyRetention& store,
         const task_kit::Clock& clock = task_kit::system_clock());

// Now minus `retention` in UTC microseconds; none when not representable.
[[nodiscard]] std::optional<timestamp::UtcMicros> cut_off(timestamp::UtcMicros now,
                                                          std::chrono::nanoseconds retention);

}  // namespace trelvon::retention_sweeper
