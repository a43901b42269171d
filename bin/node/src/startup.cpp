#include "startup.hpp"

#include "action_path.hpp"

#include <trelvon/backend_postgres/backend.hpp>
#include <trelvon/backend_postgres_migrations/migrations.hpp>
#include <trelvon/batcher/batcher.hpp>
#include <trelvon/execution_driver/driver.hpp>
#include <trelvon/execution_driver/terminal_outcomes.hpp>
#include <trelvon/execution_vm_runtimes/cached_vm_runtimes.hpp>
#include <trelvon/fullset_effect_handler/effect_handler.hpp>
#include <trelvon/log/log.hpp>
#include <trelvon/managed_spawner_supervised/spawner.hpp>
#include <trelvon/postgres_pool/pool.hpp>
#include <trelvon/state_manager/state.hpp>
#include <trelvon/state_vm_executables/executables.hpp>
#include <trelvon/state_vm_runtimes/factory.hpp>
#include <trelvon/state_vm_runtimes/snapshot_batcher.hpp>
#include <trelvon/worker_python/spec.hpp>
#include <trelvon/worker_remote_bringup/bringup.hpp>
#include <trelvon/worker_remote_pool/pool_loop.hpp>
#include <trelvon/workflow_completion/outcome_batcher.hpp>
#include <trelvon/workload_pinning_manager/backend.hpp>
#include <trelvon/workload_pinning_manager/manager.hpp>

#include <chrono>

namespace trelvon::node {
namespace {

using report_error::Report;
using report_error::ReportError;
using Spawner =
    managed_spawner_supervised::Spawner<ReportError, managed_spawner_supervised::ErrorConverter>;
using StartupResult = tl::expected<void, Report>;

// Fixed by the design: the pause of the pinning manager's unpin loop after a failed batch.
constexpr std::chrono::milliseconds unpin_retry_delay{5000};

std::chrono::milliseconds ms(config::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

batcher::Settings batch_settings(std::uint64_t max, config::Duration delay) {
  return batcher::Settings{static_cast<std::size_t>(max), ms(delay)};
}

template <typename E>
Report report_of(E error, std::source_location at = std::source_location::current()) {
  return Report::from(std::move(error), at);
}

}  // namespace

StartupResult startup(StartupInputs& in, Supervisor& supervisor,
                      const fn_main_lifecycle::startup::Checkpoint& checkpoint) {
  const config::WorkerConfig& config = in.config;
  Spawner spawner{supervisor};
  auto stopped = [] {
    return tl::unexpected(Report::from(fn_main_lifecycle::startup::StoppedError{}));
  };

  // 1. Shutdown signal listener.
  {
    auto started =
        spawner.spawn("shutdown signal listener",
                      [ctrl_c = std::move(*in.ctrl_c), termination = std::move(*in.termination),
                       shutdown_requested = in.shutdown_requested, stop = in.stop]() mutable {
                        os_shutdown_requests::shutdown_signal_listener(
                            std::move(ctrl_c), std::move(termination), shutdown_requested, stop);
                      });
    in.ctrl_c.reset();
    in.termination.reset();
    if (!started) return tl::unexpected(report_of(started.error()));
  }

  // 3. Main PostgreSQL pool.
  auto pool = postgres_pool::Pool::connect(
      config.database_url,
      postgres_pool::PoolOptions{.max_connections = config.database_max_connections,
                                 .acquire_timeout = std::chrono::seconds(30),
                                 .idle_timeout = std::chrono::seconds(600),
                                 .max_lifetime = std::chrono::seconds(1800),
                                 .test_before_acquire = true});
  if (!pool) return tl::unexpected(report_of(std::move(pool.error())));
  if (checkpoint()) return stopped();

  // 4. Engine schema and backend.
  if (auto migrated = backend_postgres_migrations::run(*pool); !migrated) {
    return tl::unexpected(report_of(std::move(migrated.error())));
  }
  backend_postgres::PostgresBackend backend(std::move(*pool));
  if (checkpoint()) return stopped();

  // 7. Python worker spec.
  worker_python::Config python_config;
  if (!config.user_modules.empty()) {
    python_config = std::move(python_config).with_user_modules(config.user_modules);
  }
  auto prepared = worker_python::prepare(std::move(python_config));
  if (!prepared) return tl::unexpected(report_of(prepared.error()));

  // 8. Worker bridge and pool.
  auto workers =
      worker_remote_bringup::start(spawner, in.stop, std::move(*prepared).into_binder(),
                                   worker_remote_bringup::WorkerSettings{
                                       .worker_grpc_addr = config.worker_grpc_addr.to_string(),
                                       .worker_count = config.worker_count,
                                       .concurrent_per_worker = config.concurrent_per_worker,
                                       .max_action_lifecycle = config.max_action_lifecycle,
                                   });
  if (!workers) return tl::unexpected(report_of(std::move(workers.error())));
  if (checkpoint()) return stopped();

  // 9. Worker pool loop. Its completions have no durable writer in this node: the channel's
  // receiving side is released with the start-up, and reports sent to it are dropped.
  auto worker_loop = worker_remote_pool::run(workers->pool, in.drain.child());
  if (auto s = spawner.spawn("worker pool loop",
                             [loop = std::move(worker_loop.loop)] { return loop(); });
      !s) {
    return tl::unexpected(report_of(s.error()));
  }
  auto dispatch =
      std::make_shared<action_runtime_worker_pool::WorkerPoolActionRequester>(worker_loop.requests);
  worker_loop.requests.reset();
  worker_loop.completions.reset();
  workers->pool.reset();

  // 13. Execution bring-up.
  const task_kit::CancellationToken exec_stop = in.stop.child();
  const task_kit::CancellationToken exec_drain = in.drain.child();

  auto [pinned_tx, pinned_rx] =
      task_kit::bounded_queue<std::vector<workload_pinning_manager::PinnedHandle>>(1);

  auto [executables_state, executables_sweeper] = state_vm_executables::ExecutablesCache::make(
      config.executable_retention, state_vm_executables::ExecutablesFactory{backend});
  auto executables =
      std::make_shared<state_vm_executables::ExecutablesCache>(std::move(executables_state));
  if (auto s = spawner.spawn(
          "executable sweeper",
          [inputs = std::move(executables_sweeper), period = config.executable_sweep_interval] {
            state_manager::sweeper_run(inputs, period);
          });
      !s) {
    return tl::unexpected(report_of(s.error()));
  }

  auto outcomes = workflow_completion::outcome_batcher(
      backend,
      batch_settings(config.workflow_completion_batch_max, config.workflow_completion_batch_delay),
      exec_drain.child());
  if (auto s = spawner.spawn("workflow completion batcher", std::move(outcomes.run)); !s) {
    return tl::unexpected(report_of(s.error()));
  }
  auto snapshots = state_vm_runtimes::snapshot_batcher(
      backend, batch_settings(config.snapshot_batch_max, config.snapshot_batch_delay),
      exec_drain.child());
  if (auto s = spawner.spawn("snapshot batcher", std::move(snapshots.run)); !s) {
    return tl::unexpected(report_of(s.error()));
  }

  auto requests = std::make_shared<ClosedRequestRecorder>();
  auto renewal = std::make_shared<DroppingLockRenewal>();
  state_vm_runtimes::EffectorProvider effectors = [outcomes = outcomes.handle, requests, dispatch,
                                                   renewal, backend](
                                                      const backend_postgres::InstanceId& vm_id) {
    auto requester = std::make_shared<PoolActionRequester>(vm_id, dispatch);
    return state_vm_runtimes::Effector{
        std::make_unique<fullset_effect_handler::EffectHandler>(
            vm_id,
            fullset_effect_handler::Collaborators{outcomes, requests, requester, renewal, backend}),
        std::make_unique<IdleSettler>()};
  };
  auto [runtimes_state, runtimes_sweeper] = state_vm_runtimes::VmRuntimesCache::make(
      config.vm_retention,
      state_vm_runtimes::SpawningFactory{backend, executables, std::move(effectors), std::nullopt,
                                         snapshots.handle});
  auto runtimes = std::make_shared<state_vm_runtimes::VmRuntimesCache>(std::move(runtimes_state));
  if (auto s =
          spawner.spawn("vm runtimes sweeper",
                        [inputs = std::move(runtimes_sweeper), period = config.vm_sweep_interval] {
                          state_manager::sweeper_run(inputs, period);
                        });
      !s) {
    return tl::unexpected(report_of(s.error()));
  }

  workload_pinning_manager::Params params{
      .stop_polling = exec_stop.child(),
      .stop_maintenance = exec_drain,
      .backend = std::make_shared<workload_pinning_manager::PostgresPinningBackend>(backend),
      .pinned_batches = std::move(pinned_tx),
      .max_pinned = config.max_concurrent_instances,
      .pinning_ttl = ms(config.lock_ttl),
      .poll_interval = config.workload_poll_interval,
      .pinning_heartbeat = ms(config.lock_heartbeat),
      .unpin_retry_delay = unpin_retry_delay,
      .fencing_margin = ms(config.pinning_fencing_margin),
      .node_id = in.node_id,
  };
  if (auto s = supervisor.spawn("workload pinning manager",
                                [params = std::move(params)]() mutable {
                                  return workload_pinning_manager::run(std::move(params));
                                });
      !s) {
    return tl::unexpected(report_of(s.error()));
  }

  execution_driver::DriveContext context{
      std::make_shared<execution_vm_runtimes::CachedVmRuntimes>(std::move(runtimes)),
      std::make_shared<execution_driver::PostgresTerminalOutcomes>(backend)};
  if (auto s = spawner.spawn("execution driver",
                             [token = exec_stop.child(), rx = std::move(pinned_rx),
                              context = std::move(context)]() mutable {
                               execution_driver::run(token, std::move(rx), std::move(context));
                             });
      !s) {
    return tl::unexpected(report_of(s.error()));
  }
  // The start-up's own handles (backend, caches, batcher handles) are released on return.
  return {};
}

}  // namespace trelvon::node
