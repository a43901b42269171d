// The process runtime's own metrics, reported periodically.
//
//   auto started = runtime_metrics_bringup::start(spawner, "trelvon-node", stop.child());
//
// Our runtime is plain threads, so the reporter's figures are the process's: gauges
//   trelvon_runtime_threads                 threads of the process
//   trelvon_runtime_resident_memory_bytes   resident set size
//   trelvon_runtime_cpu_seconds             CPU time used so far, user and system
//   trelvon_runtime_open_fds                open file descriptors
// each turned into a metric key by `make_metric_name_transformer`: the name unchanged, one
// label `application`. A figure that cannot be read is skipped for that report (logged once
// at WARN "runtime metric unavailable").
//
// `run` describes the metrics, reports at once and then every `report_interval` until `cancel`
// is cancelled, and returns; it runs on the calling thread.
#pragma once

#include <trelvon/managed_spawner/spawn.hpp>
#include <trelvon/metrics/metrics.hpp>
#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/time.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace trelvon::runtime_metrics_bringup {

inline constexpr std::chrono::seconds report_interval{30};

using MetricNameTransformer = std::function<metrics::Key(std::string_view name)>;

[[nodiscard]] MetricNameTransformer make_metric_name_transformer(std::string application);

// One reading of the process; a field is empty when it could not be read.
struct Figures {
  std::optional<double> threads;
  std::optional<double> resident_memory_bytes;
  std::optional<double> cpu_seconds;
  std::optional<double> open_fds;
};
[[nodiscard]] Figures read_figures();

// Records one reading through the installed recorder.
void report(const Figures& figures, const MetricNameTransformer& transform);

void run(const std::string& application, const task_kit::CancellationToken& cancel,
         const task_kit::Clock& clock = task_kit::system_clock());

// Spawns "async runtime metrics reporter" running `run` on `cancel`.
[[nodiscard]] tl::expected<void, task_kit::SpawnError> start(managed_spawner::Spawn& spawner,
                                                             std::string application,
                                                             task_kit::CancellationToken cancel);

}  // namespace trelvon::runtime_metrics_bringup
