/*
 * Builds the sampler's recorder and the Prometheus one, joins them in a FanOut and installs that
 * as the process's recorder, handing the reading sides of both to the caller. The build error is
 * dealt with before the install, so it leaves the slot unclaimed, and the help texts follow a
 * successful install. The RegisterError methods turn the two kinds of failure into text.
 */
#include <trelvon/essential_metrics_sampler/recorder.hpp>
#include <trelvon/metrics_bringup/fan_out.hpp>
#include <trelvon/metrics_bringup/register.hpp>

#include <fmt/format.h>

#include <utility>

namespace trelvon::metrics_bringup {

std::string RegisterError::message() const {
  // kind() is the index of the alternative held in source_. Kind and Source must therefore keep
  // the same order, or the std::get below would throw for the wrong alternative.
  if (kind() == Kind::already_installed) {
    return "a process-global metrics recorder is already installed";
  }
  return fmt::format("building the prometheus exporter: {}",
                     std::get<prometheus_exporter_bringup::BuildError>(source_).message());
}

std::vector<std::string> RegisterError::causes() const {
  if (kind() == Kind::already_installed) return {};
  // The cause is the message without its prefix: "building the prometheus exporter: X" has the
  // single cause "X".
  return {std::get<prometheus_exporter_bringup::BuildError>(source_).message()};
}

std::string RegisterError::debug() const {
  if (kind() == Kind::already_installed) return "AlreadyInstalled";
  return fmt::format("Build({})",
                     std::get<prometheus_exporter_bringup::BuildError>(source_).debug());
}

// Needs an installed recorder, since metrics::describe drops the text without one. Texts are
// attached by name, so an entry has to match the name used where the metric is recorded.
void describe_node_metrics() {
  static constexpr std::pair<const char*, const char*> helps[] = {
      {"trelvon_node_up", "1 while the node runs; its labels carry the node's main settings."},
      {"trelvon_worker_process_pool_workers", "Python worker processes in the pool."},
      {"trelvon_worker_process_pool_action_capacity",
       "Actions the pool can run at once (workers times concurrent actions per worker)."},
      {"trelvon_worker_process_pool_actions_acquired_total", "Worker slots taken by actions."},
      {"trelvon_worker_process_pool_actions_released_total", "Worker slots given back."},
      {"trelvon_worker_process_pool_actions_completed_total", "Actions completed."},
      {"trelvon_worker_process_pool_last_action_completed_timestamp_seconds",
       "Unix time of the last completed action."},
      {"trelvon_worker_process_pool_recycles_total", "Worker processes recycled, by outcome."},
      {"trelvon_worker_remote_pool_dispatch_queue_slots_in_use",
       "Places of the action dispatch queue in use."},
      {"trelvon_worker_remote_pool_dispatch_queue_backlog",
       "Actions waiting in the dispatch queue."},
      {"trelvon_worker_remote_execute_remote_request_seconds",
       "Seconds of a whole remote action request."},
      {"trelvon_worker_remote_execute_remote_request_worker_wait_seconds",
       "Seconds an action waited in the dispatch queue for a worker."},
      {"trelvon_worker_remote_pool_action_handling_seconds", "Seconds an action took to handle."},
      {"trelvon_worker_remote_send_action_seconds", "Seconds to send an action to its worker."},
      {"trelvon_execution_driver_instances_revived_total",
       "VM runtimes the execution driver took up."},
      {"trelvon_execution_driver_instances_evicted_total",
       "VM runtimes the execution driver let go."},
      {"trelvon_postgres_queries_total", "SQL statements run, by operation label."},
      {"trelvon_postgres_queries_batch_size", "Rows per multi-row statement, by operation label."},
      {"trelvon_postgres_query_seconds", "Seconds a statement took, by function and label."},
      {"trelvon_lossy_batcher_flushed_total", "Telemetry items written, by batcher."},
      {"trelvon_lossy_batcher_dropped_total", "Telemetry items dropped, by batcher and reason."},
      {"trelvon_retention_deleted_rows_total", "Telemetry rows deleted by retention, by sweeper."},
      {"trelvon_retention_oldest_kept_age_seconds",
       "Age of the oldest telemetry row kept, as of the sweeper's last pass."},
  };
  for (const auto& [name, help] : helps) metrics::describe(name, help);
}

tl::expected<Registered, RegisterError> register_recorder(
    prometheus_exporter_bringup::Settings settings) {
  auto sampler = essential_metrics_sampler::recorder::make();
  auto prometheus = prometheus_exporter_bringup::build(std::move(settings));
  // Returning before the install lets a caller try again with other settings after a failed build.
  if (!prometheus) return tl::unexpected(RegisterError::build(std::move(prometheus.error())));
  // The list order is the update order: the sampler's handle first, then the Prometheus one.
  auto fan_out = std::make_shared<FanOut>(
      std::vector<std::shared_ptr<metrics::Recorder>>{sampler.recorder, prometheus->recorder});
  // The result of the install is the one test of the slot. Asking metrics::recorder() beforehand
  // could not replace it, because a concurrent call may install in between. On failure the fan-out
  // built here is dropped.
  if (!metrics::install_recorder(std::move(fan_out))) {
    return tl::unexpected(RegisterError::already_installed());
  }
  describe_node_metrics();
  // The installed FanOut keeps the recorders alive; the cells and the handle read what they
  // collect.
  return Registered{std::move(sampler.cells), std::move(prometheus->handle)};
}

}  // namespace trelvon::metrics_bringup
