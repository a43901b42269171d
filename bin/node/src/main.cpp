// trelvon-node: the engine's long-running program. Its entry prepares what exists before any
// component starts (logging, signal listeners, settings, the node's identity, the three
// cancellation tokens and the task supervisor) and runs the start-up inside the lifecycle
// frame. Exit status 0 after a clean stop, 1 after a failed start-up or an early task end, with
// "Error: " and the error report on standard error.
#include "startup.hpp"
#include "task_limits.hpp"

#include <trelvon/config/config.hpp>
#include <trelvon/env/env.hpp>
#include <trelvon/fn_main_common/init.hpp>
#include <trelvon/fn_main_lifecycle/lifecycle.hpp>
#include <trelvon/grpc_frame/grpc_log.hpp>
#include <trelvon/grpc_frame/lock_order.hpp>
#include <trelvon/log/log.hpp>
#include <trelvon/managed_process/child.hpp>
#include <trelvon/metrics/metrics.hpp>
#include <trelvon/metrics_bringup/register.hpp>
#include <trelvon/os_shutdown_requests/shutdown_requests.hpp>
#include <trelvon/postgres_pool/pool.hpp>
#include <trelvon/process_heap/process_heap.hpp>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace trelvon::node {
namespace {

using report_error::Report;

const log::Logger logger{"trelvon_node"};

// A duration as a label: seconds in the shortest decimal form ("15", "0.25").
std::string seconds_label(config::Duration d) {
  return fmt::format("{}", std::chrono::duration<double>(d).count());
}

void register_up_gauge(const config::WorkerConfig& c, const ids::NodeId& node_id) {
  metrics::gauge(
      "trelvon_node_up",
      {
          {"node_id", node_id.to_string()},
          {"worker_count", std::to_string(c.worker_count)},
          {"concurrent_per_worker", std::to_string(c.concurrent_per_worker)},
          {"user_modules", config::list_debug(c.user_modules)},
          {"max_action_lifecycle",
           c.max_action_lifecycle ? std::to_string(*c.max_action_lifecycle) : "no"},
          {"max_concurrent_instances", std::to_string(c.max_concurrent_instances)},
          {"pinning_ttl_seconds", seconds_label(c.lock_ttl)},
          {"pinning_heartbeat_seconds", seconds_label(c.lock_heartbeat)},
          {"vm_retention_seconds", seconds_label(c.vm_retention)},
          {"vm_sweep_interval_seconds", seconds_label(c.vm_sweep_interval)},
          {"executable_retention_seconds", seconds_label(c.executable_retention)},
          {"executable_sweep_interval_seconds", seconds_label(c.executable_sweep_interval)},
      })
      .set(1);
}

// Then the workers' process groups still there get SIGTERM and, this much later, SIGKILL.
constexpr std::chrono::seconds group_end_wait{1};

// `abandoned` is set when the wind-down reached its bound with tasks still running: the process
// must then end without waiting for them.
tl::expected<void, Report> async_main(bool& abandoned) {
  if (auto r = fn_main_common::init(); !r) return tl::unexpected(Report::from(r.error()));
  grpc_frame::route_grpc_core_logs();

  auto ctrl_c = os_shutdown_requests::ctrl_c::install();
  if (!ctrl_c) return tl::unexpected(Report::from(ctrl_c.error()));
  auto termination = os_shutdown_requests::termination::install();
  if (!termination) return tl::unexpected(Report::from(termination.error()));

  auto metrics_addr = env::or_parse<env::SocketAddrKind>("METRICS_ADDR", "0.0.0.0:9118");
  if (!metrics_addr) return tl::unexpected(Report::from(metrics_addr.error()));
  auto shutdown_grace = env::or_parse<config::bounds::Lifetime>(
      "TRELVON_SHUTDOWN_GRACE_MS", std::to_string(default_shutdown_grace_ms));
  if (!shutdown_grace) return tl::unexpected(Report::from(shutdown_grace.error()));
  const task_kit::Duration grace_period = *shutdown_grace;
  const auto grace_ms = std::chrono::duration_cast<std::chrono::milliseconds>(grace_period);

  // Before the configuration is read and before any component looks a metric up.
  auto installed = metrics_bringup::register_recorder();
  if (!installed) return tl::unexpected(Report::from(installed.error()));

  auto config = config::WorkerConfig::from_env();
  if (!config) return tl::unexpected(Report::from(std::move(config.error())));
  if (auto wrong = config::lock_settings_error(*config)) {
    return tl::unexpected(Report::msg(std::move(*wrong)));
  }
  if (auto wrong = worker_count_error(*config)) {
    return tl::unexpected(Report::msg(std::move(*wrong)));
  }
  if (auto wrong = instance_limit_error(*config, read_task_limits())) {
    return tl::unexpected(Report::msg(std::move(*wrong)));
  }
  static const log::Logger raw_config{"raw-config"};
  raw_config.debug("raw config", {{"config", config->debug()}});

  const ids::NodeId node_id = ids::NodeId::new_uuid_v4();
  logger.info("starting worker infrastructure",
              {{"node_id", node_id.to_string()},
               {"worker_count", config->worker_count},
               {"concurrent_per_worker", config->concurrent_per_worker},
               {"user_modules", config::list_debug(config->user_modules)}});
  register_up_gauge(*config, node_id);

  task_kit::CancellationToken shutdown_requested;
  task_kit::CancellationToken stop;
  task_kit::CancellationToken drain;

  auto supervisor = Supervisor::start(stop);
  if (!supervisor) return tl::unexpected(Report::from(supervisor.error()));

  // Consumers hold children of the drain token and end when their inputs close; should one
  // of them still wait this long after the stop, the drain token ends it.
  auto grace = fn_main_lifecycle::cancellation_utils::GraceWatch::start(
      stop, drain, grace_period, [grace_ms] {
        logger.warn("shutdown grace elapsed; cancelling the drain token",
                    {{"grace_ms", grace_ms.count()}});
      });
  if (!grace) return tl::unexpected(Report::from(grace.error()));
  // Whatever a task or a statement still does, the process ends shortly after its grace: the
  // drain stops waiting, names the tasks it leaves, and the process exits. A start-up still
  // under way then (a step that waits on something no stop reaches, such as a migration's
  // statement once it has its locks) is left the same way: the process ends at once, and a
  // migration's open transaction goes with its connection.
  const task_kit::CancellationToken give_up;
  std::atomic<bool> starting{true};
  auto bound = fn_main_lifecycle::cancellation_utils::GraceWatch::start(
      stop, give_up,
      grace_period > task_kit::Duration::max() - wind_down_bound ? task_kit::Duration::max()
                                                                 : grace_period + wind_down_bound,
      [&starting] {
        if (!starting.load()) return;
        logger.warn("wind-down bound reached during the start-up; ending the process");
        managed_process::end_process_groups(group_end_wait);
        std::fflush(nullptr);
        std::_Exit(0);
      });
  if (!bound) return tl::unexpected(Report::from(bound.error()));
  // A start-up holds no work yet: a stop that one of its steps does not see (a migration's
  // statement on a connection whose server no longer answers) ends the process at the
  // wind-down bound after the stop, not after the grace too. The server ends the migration's
  // session on its own (its idle and keepalive bounds), and with it the migration's locks.
  const task_kit::CancellationToken give_up_starting;
  auto starting_bound = fn_main_lifecycle::cancellation_utils::GraceWatch::start(
      stop, give_up_starting, wind_down_bound, [&starting] {
        if (!starting.load()) return;
        logger.warn("a stop during the start-up reached the wind-down bound; ending the process");
        managed_process::end_process_groups(group_end_wait);
        std::fflush(nullptr);
        std::_Exit(0);
      });
  if (!starting_bound) return tl::unexpected(Report::from(starting_bound.error()));

  StartupInputs inputs{*config,
                       node_id,
                       std::move(*ctrl_c),
                       std::move(*termination),
                       *metrics_addr,
                       installed->prometheus,
                       installed->sampler,
                       shutdown_requested,
                       stop,
                       drain,
                       grace_ms};
  auto result = fn_main_lifecycle::run(
      std::move(*supervisor), shutdown_requested, stop,
      [&](const fn_main_lifecycle::startup::Checkpoint& checkpoint) {
        auto started = startup(inputs, *supervisor, checkpoint);
        starting = false;
        return started;
      },
      give_up);
  grace->finish();
  bound->finish();
  starting_bound->finish();
  abandoned = give_up.is_cancelled();
  if (abandoned && inputs.results_held) {
    if (const std::size_t left = inputs.results_held(); left != 0) {
      logger.warn("shutdown: leaving completions unrecorded",
                  {{"completions", std::to_string(left)},
                   {"reason", "the process reached its wind-down bound while storing them"}});
    }
  }
  if (!result) {
    // A failed start-up's hint (what to check) stays the last line of the exit report.
    std::string hint;
    using LifecycleError = std::decay_t<decltype(result.error())>;
    if (const auto* s = std::get_if<typename LifecycleError::Startup>(&result.error().variant())) {
      hint = s->error.hint();
    }
    auto report = Report::from(std::move(result.error()));
    if (!hint.empty()) report = std::move(report).with_hint(std::move(hint));
    return tl::unexpected(std::move(report));
  }
  return {};
}

}  // namespace
}  // namespace trelvon::node

int main() {
  using namespace trelvon;
  process_heap::configure();
  // Before any worker (or any thread) starts: what its user runs cannot read the credentials
  // from this process's /proc files.
  if (auto hidden = fn_main_common::hide_credentials_from_other_processes(); !hidden) {
    std::fprintf(stderr, "Error: cannot make the process non-dumpable: %s\n",
                 hidden.error().c_str());
    return 1;
  }
  // What its sessions show in pg_stat_activity (and in another program's waits), unless the URL
  // names them.
  postgres_pool::set_application_name("trelvon-node");
  grpc_frame::stop_tracking_lock_order();
  // Before any thread exists, so that every thread inherits the mask and only the listener
  // takes SIGINT and SIGTERM.
  if (auto b = os_shutdown_requests::block_shutdown_signals(); !b) {
    fn_main_common::print_error_report(report_error::Report::from(b.error()));
    return 1;
  }
  try {
    bool abandoned = false;
    auto result = node::async_main(abandoned);
    // Whatever the stop left running (a worker that ignores SIGTERM, still in its graceful wait
    // at the wind-down bound, and what its actions started): no process of a worker's group
    // outlives the node.
    managed_process::end_process_groups(node::group_end_wait);
    if (!result) {
      fn_main_common::print_error_report(result.error());
      // Threads of a start-up that failed may still be at work (workers being reaped, their
      // error output relayed): leave without running static destructors under them.
      std::fflush(nullptr);
      std::_Exit(1);
    }
    if (abandoned) {
      // Tasks left running past the wind-down's bound: leave without running anything under
      // them.
      std::fflush(nullptr);
      std::_Exit(0);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  } catch (...) {
    std::fprintf(stderr, "Error: unknown exception\n");
    return 1;
  }
  return 0;
}
