// The start-up sequence of trelvon-node: every component brought up in a fixed order under the
// task supervisor, with checkpoints after the steps that wait.
//
//   auto result = fn_main_lifecycle::run(std::move(supervisor), shutdown_requested, stop,
//       [&](const Checkpoint& checkpoint) { return node::startup(inputs, supervisor, checkpoint);
//       });
//
// Steps: the shutdown signal listener and the runtime metrics reporter; the Prometheus listener
// "metrics http server" and its upkeep (checkpoint); the main PostgreSQL pool (checkpoint); the
// engine
// migrations and the backend (checkpoint); the observability store and events pipeline
// (checkpoint); the Python worker spec, the worker bridge and pool (checkpoint) and the pool
// loop; the main HTTP server "main http server" when enabled (its routers and OpenAPI document
// are built either way); the execution bring-up (executables cache, completions writer, acker and
// poller, sleeps acker and poller, request lock renewal, the request, workflow completion, snapshot
// and lock batchers, the VM runtimes cache with its reconciling revival, the workload pinning
// manager, the execution driver); the scheduler. A failing step returns its error as a report; a
// checkpoint that finds shutdown requested returns a `StoppedError`
// report. The start-up keeps no queue sender once it returns, so every queue closes when its
// producers stop.
//
// Runs on the main thread; every task it starts runs on a thread of its own.
#pragma once

#include <trelvon/config/config.hpp>
#include <trelvon/env/kinds.hpp>
#include <trelvon/essential_metrics_sampler/cells.hpp>
#include <trelvon/fn_main_lifecycle/startup.hpp>
#include <trelvon/ids/ids.hpp>
#include <trelvon/os_shutdown_requests/shutdown_requests.hpp>
#include <trelvon/prometheus_exporter_bringup/recorder.hpp>
#include <trelvon/report_error/report.hpp>
#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_supervisor/supervisor.hpp>

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace trelvon::node {

using Supervisor = task_supervisor::Supervisor<report_error::ReportError>;

// How long consumers may take to drain after the stop before the drain token is cancelled
// (`TRELVON_SHUTDOWN_GRACE_MS`).
inline constexpr std::int64_t default_shutdown_grace_ms = 30'000;

// How long the process may take past its grace before it ends whatever its tasks still do:
// room for the pool to stop its workers, the report and the exit, within 5 s of the grace.
inline constexpr std::chrono::seconds wind_down_bound{3};
// What of it the completions writer's last attempt may still wait for a lock held elsewhere: all
// but the room to say what it leaves before the process ends.
inline constexpr std::chrono::milliseconds writer_wind_down =
    wind_down_bound - std::chrono::milliseconds(300);

// A worker count larger than the open-file limit lets the node hold (each worker takes
// descriptors of the node's own), named with the largest it takes at that limit; none when it
// fits or the limit cannot be read.
std::optional<std::string> worker_count_error(const config::WorkerConfig& config);

// What the start-up borrows from node main. The signal receivers are taken by the listener.
struct StartupInputs {
  const config::WorkerConfig& config;
  ids::NodeId node_id;
  std::optional<os_shutdown_requests::ctrl_c::Receiver> ctrl_c;
  std::optional<os_shutdown_requests::termination::Receiver> termination;
  env::SocketAddr metrics_addr;
  prometheus_exporter_bringup::PrometheusHandle prometheus;
  essential_metrics_sampler::Cells essential_metrics;
  task_kit::CancellationToken shutdown_requested;
  task_kit::CancellationToken stop;
  task_kit::CancellationToken drain;
  std::chrono::milliseconds shutdown_grace;
  // Set by the start-up: how many finished calls' results the completions writer holds, not yet
  // stored (for the line the process leaves when it ends at its wind-down bound).
  std::function<std::size_t()> results_held = {};
};

[[nodiscard]] tl::expected<void, report_error::Report> startup(
    StartupInputs& inputs, Supervisor& supervisor,
    const fn_main_lifecycle::startup::Checkpoint& checkpoint);

}  // namespace trelvon::node
