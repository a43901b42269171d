#include "startup.hpp"

#include "action_path.hpp"

#include <trelvon/action_completions_reconciler/acker.hpp>
#include <trelvon/action_completions_reconciler/common.hpp>
#include <trelvon/action_completions_reconciler/poller.hpp>
#include <trelvon/action_completions_reconciler/writer.hpp>
#include <trelvon/action_effect_reconciler/adoption.hpp>
#include <trelvon/action_effect_reconciler/delivery_ledger.hpp>
#include <trelvon/action_effect_reconciler/hand_out.hpp>
#include <trelvon/action_effect_reconciler/instance_fences.hpp>
#include <trelvon/action_effect_reconciler/lock_batcher.hpp>
#include <trelvon/action_effect_reconciler/reconciling_factory.hpp>
#include <trelvon/action_effect_reconciler/renewal.hpp>
#include <trelvon/action_effect_reconciler/request_batcher.hpp>
#include <trelvon/action_runtime_metadata_compat/with_vm_id_requester.hpp>
#include <trelvon/api_essential_metrics_http/nodes.hpp>
#include <trelvon/api_observability_events_http/router.hpp>
#include <trelvon/api_observability_state_http/router.hpp>
#include <trelvon/backend_postgres/backend.hpp>
#include <trelvon/backend_postgres_migrations/migrations.hpp>
#include <trelvon/batcher/batcher.hpp>
#include <trelvon/execution_driver/driver.hpp>
#include <trelvon/execution_driver/terminal_outcomes.hpp>
#include <trelvon/execution_vm_runtimes/cached_vm_runtimes.hpp>
#include <trelvon/fn_main_common/init.hpp>
#include <trelvon/fullset_effect_handler/effect_handler.hpp>
#include <trelvon/http_api/api_router.hpp>
#include <trelvon/http_bringup/bringup.hpp>
#include <trelvon/http_healthz/healthz.hpp>
#include <trelvon/http_server/server.hpp>
#include <trelvon/http_webapp/webapp.hpp>
#include <trelvon/log/log.hpp>
#include <trelvon/managed_spawner_supervised/spawner.hpp>
#include <trelvon/observability_bringup/bringup.hpp>
#include <trelvon/observability_store_postgres/node_modules.hpp>
#include <trelvon/os_shutdown_requests/shutdown_requests.hpp>
#include <trelvon/postgres_pool/pool.hpp>
#include <trelvon/process_heap/process_heap.hpp>
#include <trelvon/prometheus_exporter_bringup/listener.hpp>
#include <trelvon/prometheus_exporter_bringup/upkeep.hpp>
#include <trelvon/promise_settlement_demand_registry/registry.hpp>
#include <trelvon/runtime_metrics_bringup/reporter.hpp>
#include <trelvon/scheduler_bringup/bringup.hpp>
#include <trelvon/sleep_reconciler/poller.hpp>
#include <trelvon/state_manager/state.hpp>
#include <trelvon/state_vm_executables/executables.hpp>
#include <trelvon/state_vm_runtimes/factory.hpp>
#include <trelvon/state_vm_runtimes/snapshot_batcher.hpp>
#include <trelvon/vm_codec_msgpack/snapshot.hpp>
#include <trelvon/worker_process_pool/pool.hpp>
#include <trelvon/worker_python/worker_command.hpp>
#include <trelvon/worker_remote_bringup/bringup.hpp>
#include <trelvon/worker_remote_pool/pool_loop.hpp>
#include <trelvon/workflow_completion/outcome_batcher.hpp>
#include <trelvon/workload_pinning_manager/backend.hpp>
#include <trelvon/workload_pinning_manager/manager.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include <sys/resource.h>

namespace trelvon::node {
namespace {

using report_error::Report;
using report_error::ReportError;
using Spawner =
    managed_spawner_supervised::Spawner<ReportError, managed_spawner_supervised::ErrorConverter>;
using StartupResult = tl::expected<void, Report>;

const log::Logger logger{"trelvon_node"};

// The main server's router: /healthz, the API under /api (its routes, GET /openapi.json and
// GET /docs), then the web console for every other GET.
http_router::Router main_router(http_api::ApiRouter api) {
  http_router::Router top;
  top.merge(http_healthz::router())
      .nest("/api", http_api::router(std::move(api), {"/api"}))
      .merge(http_webapp::router());
  return top;
}

// What to try when a worker did not attach in time, however many starts it was given.
std::string attach_timeout_hint(const config::WorkerConfig& config,
                                const worker_process_pool::InitError& error) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(config.worker_attach_timeout).count();
  const auto& late = std::get<worker_process::SpawnError::ReservationWaitTimeout>(error.error.kind);
  if (late.stalled) {
    // The same import from a tenth of the bound to its end: a hang, which a longer bound only
    // waits on longer.
    return fmt::format(
        "The worker was still importing the user module {} after {} ms, as it already was at a "
        "tenth of that. An import that waits on something that never comes (a lock, a network "
        "peer, an event) hangs there whatever the bound: look at what {} does when it is "
        "imported. Only if its import is merely slow, raise TRELVON_WORKER_ATTACH_TIMEOUT_MS "
        "({} ms now).",
        late.importing, ms, late.importing, ms);
  }
  return fmt::format(
      "A worker must start Python, import the user modules (TRELVON_USER_MODULE) and attach to "
      "the node within TRELVON_WORKER_ATTACH_TIMEOUT_MS ({} ms now), and each worker was started "
      "{} times. On a busy machine, or with user modules that take long to import, raise "
      "TRELVON_WORKER_ATTACH_TIMEOUT_MS (or lower TRELVON_WORKER_COUNT, {} now); "
      "`python3 -X importtime -c 'import MODULE'` shows what an import spends its time on.",
      ms, worker_process_pool::PoolOptions{}.start_attempts, config.worker_count);
}

// How long the ackers keep retrying a failing database once shutdown was requested (the
// shutdown grace when that is shorter). The completions writer keeps trying for the whole grace:
// what it holds are results of calls that have ended.
constexpr std::chrono::seconds max_drain_grace{5};

// The lock batcher takes each instance once per batch; a later submission of the same instance
// shares the batch's reply.
struct InstanceKey {
  ids::InstanceId operator()(const ids::InstanceId& id) const { return id; }
};
using LockStrategy = batcher::DeduplicatingWriteStrategy<
    ids::InstanceId, action_effect_reconciler::lock_batcher::Reply, InstanceKey,
    batcher::NewestWins<ids::InstanceId, action_effect_reconciler::lock_batcher::Reply>>;

// The VM runtimes cache calls its factory through a const reference; the reconciling factory
// keeps per-call state of its own and is shared by the cache's entries.
template <typename Inner>
struct RuntimesFactory {
  std::shared_ptr<Inner> inner;
  // The reconciling factory refers to the codec: it lives as long as the factory.
  std::shared_ptr<const vm_codec_msgpack::MsgPackCodec> codec;
  [[nodiscard]] auto produce(const ids::InstanceId& vm_id) const { return inner->produce(vm_id); }
};

// A sweep of the VM runtimes that removed many instances and left fewer than it removed marks
// the end of a burst: the heap memory those instances held is handed back to the system rather
// than kept while the node idles. Sweeps under a steady load remove a fraction of what the
// retention keeps, so the heap is not handed back only to be faulted in again.
constexpr std::size_t burst_sweep_entries = 1000;
void release_heap_after_burst(std::size_t removed, std::size_t left) {
  if (removed >= burst_sweep_entries && left < removed) (void)process_heap::release_free();
}

// Fixed by the design: the pause of the pinning manager's unpin loop after a failed batch.
constexpr std::chrono::milliseconds unpin_retry_delay{5000};
// The pinning manager's pool: one connection for each of its claim, refresh and release loops.
constexpr std::uint32_t ownership_connections = 3;

std::chrono::milliseconds ms(config::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

batcher::Settings batch_settings(std::uint64_t max, config::Duration delay) {
  return batcher::Settings{static_cast<std::size_t>(max), ms(delay)};
}

// How long ago a node's latest sample may be for the node to count as running (nodes sample
// every 10 s by default).
constexpr std::chrono::seconds node_live_within{60};

// A node beside live nodes that load other action modules says so: an action that only some
// nodes load fails with ActionNotFoundError wherever another one runs it. A check that cannot
// be made is logged and changes nothing.
void warn_of_other_modules(const postgres_pool::Pool& pool, const ids::NodeId& node_id,
                           const std::vector<std::string>& user_modules) {
  namespace osp = observability_store_postgres;
  if (auto recorded = osp::record_user_modules(pool, node_id, user_modules); !recorded) {
    logger.warn("could not record this node's action modules",
                {{"error", recorded.error().debug()}});
    return;
  }
  auto others = osp::live_nodes_with_other_modules(pool, node_id, user_modules, node_live_within);
  if (!others) {
    logger.warn("could not compare this node's action modules with the other nodes'",
                {{"error", others.error().debug()}});
    return;
  }
  const std::string own = fmt::format("{}", fmt::join(user_modules, ", "));
  for (const auto& other : *others) {
    logger.warn(
        "another live node loads other action modules; an action that only some nodes load "
        "fails with ActionNotFoundError on the others: give every node the same "
        "TRELVON_USER_MODULE and PYTHONPATH",
        {{"node_id", node_id.to_string()},
         {"user_modules", own},
         {"other_node_id", other.node_id},
         {"other_user_modules", other.user_modules}});
  }
}

// What a node holds besides its listeners and pools: standard streams, the workers' gRPC
// server, wake-ups of its queues, the files its samplers read.
constexpr std::size_t base_descriptors = 64;
// Per worker: its pidfd, its output pipes and its stream's socket.
constexpr std::size_t descriptors_per_worker = 4;

// Sums and products that stay at the largest number rather than wrap to a small one.
std::size_t saturating_sum(std::initializer_list<std::size_t> terms) {
  std::size_t sum = 0;
  for (const std::size_t term : terms) {
    if (__builtin_add_overflow(sum, term, &sum)) return std::numeric_limits<std::size_t>::max();
  }
  return sum;
}
std::size_t saturating_product(std::size_t a, std::size_t b) {
  std::size_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::size_t>::max() : product;
}

// The descriptors a node may hold at once with this configuration: both listeners full, every
// pool connection open, every worker running and, with a lifecycle limit, every replaced worker
// it lets drain.
std::size_t descriptors_needed(const config::WorkerConfig& config) {
  const std::size_t listeners = config.http.enabled ? 2 : 1;
  std::size_t pools = config.database_max_connections + ownership_connections + 1;
  if (config.observability) {
    pools += std::visit(
        [](const auto& pg) {
          return std::size_t{pg.write.max_connections} + pg.read.max_connections;
        },
        config.observability->db.backend);
  }
  // The worker settings may be as large as 2^64 - 1.
  const std::size_t workers = saturating_sum(
      {config.worker_count, config.max_action_lifecycle ? config.max_draining_workers : 0});
  return saturating_sum(
      {base_descriptors,
       saturating_product(listeners, http_server::descriptors_needed(http_server::Limits{})), pools,
       saturating_product(workers, descriptors_per_worker)});
}

// A node out of descriptors refuses clients and loses database connections: say so at start.
void warn_of_descriptor_limit(const config::WorkerConfig& config) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  const std::size_t needed = descriptors_needed(config);
  if (limit.rlim_cur >= needed) return;
  logger.warn(
      "the open-file limit is below what this node may need: raise it (ulimit -n, or "
      "LimitNOFILE= in a systemd unit)",
      {{"limit", static_cast<std::uint64_t>(limit.rlim_cur)}, {"needed", needed}});
}

}  // namespace

std::optional<std::string> worker_count_error(const config::WorkerConfig& config) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  const std::uint64_t largest = static_cast<std::uint64_t>(limit.rlim_cur) / descriptors_per_worker;
  if (config.worker_count <= largest) return std::nullopt;
  return fmt::format(
      "TRELVON_WORKER_COUNT is {}: more workers than the open-file limit ({}) lets the node hold; "
      "the largest it takes at this limit is {} (raise the limit: ulimit -n, or LimitNOFILE= in a "
      "systemd unit)",
      config.worker_count, static_cast<std::uint64_t>(limit.rlim_cur), largest);
}

namespace {

template <typename E>
Report report_of(E error, std::source_location at = std::source_location::current()) {
  return Report::from(std::move(error), at);
}

}  // namespace

StartupResult startup(StartupInputs& in, Supervisor& supervisor,
                      const fn_main_lifecycle::startup::Checkpoint& checkpoint) {
  const config::WorkerConfig& config = in.config;
  Spawner spawner{supervisor};
  // A failed start-up requests the stop before its own handles are dropped: the tasks that end
  // because a handle of the start-up goes then count as ended after shutdown, and the start-up's
  // error is the one reported.
  auto failed = [&in](Report report) -> StartupResult {
    in.stop.cancel();
    return tl::unexpected(std::move(report));
  };
  auto stopped = [&failed] {
    return failed(Report::from(fn_main_lifecycle::startup::StoppedError{}));
  };

  warn_of_descriptor_limit(config);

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
    if (!started) return failed(report_of(started.error()));
  }
  if (auto s = runtime_metrics_bringup::start(spawner, "trelvon-node", in.stop.child()); !s) {
    return failed(report_of(s.error()));
  }

  // Documentation errors of every router built below are logged.
  http_api::report_generation_errors();

  // 2. Prometheus exporter: the listener "metrics http server" (started whether or not the main
  // HTTP server is enabled), then its upkeep.
  if (auto metrics = prometheus_exporter_bringup::start(
          spawner, in.metrics_addr, [prometheus = in.prometheus] { return prometheus.render(); },
          in.stop);
      !metrics) {
    return failed(report_of(std::move(metrics.error())));
  }
  if (auto s = prometheus_exporter_bringup::start_upkeep(spawner, in.prometheus, in.stop.child());
      !s) {
    return failed(report_of(s.error()));
  }
  if (checkpoint()) return stopped();

  // 3. Main PostgreSQL pool. A statement on a connection whose server vanished fails within
  // the pins' lapse window (their lifetime when there is none), and the pool replaces the
  // connection. The renewal, the completions writer, the batchers, revival, the scheduler and
  // the stop wait on its statements, so no statement waits longer than the shortest lock
  // lifetime the node keeps (the pins' lapse window, the request locks' time-to-live): a lock
  // held elsewhere is given up after a quarter of it (SQLSTATE 55P03), and a statement not
  // answered after three quarters of it is cancelled (57014), its connection given up when not
  // even the cancel is answered within the last quarter (a hung server process). Either way
  // the statement wrote nothing, or failed as on a lost server, and its loop's own rule retries
  // it.
  const std::chrono::milliseconds pin_lapse = workload_pinning_manager::lapse_window(
      ms(config.lock_ttl), ms(config.pinning_fencing_margin));
  const std::chrono::milliseconds pin_bound =
      pin_lapse.count() > 0 ? pin_lapse : ms(config.lock_ttl);
  const std::chrono::milliseconds lock_bound =
      std::max(std::chrono::milliseconds(4),
               std::min(pin_bound, ms(config.action_effect_reconciler_lock_ttl)));
  auto pool = postgres_pool::Pool::connect(
      config.database_url,
      postgres_pool::PoolOptions{.max_connections = config.database_max_connections,
                                 .acquire_timeout = std::chrono::seconds(30),
                                 .idle_timeout = std::chrono::seconds(600),
                                 .max_lifetime = std::chrono::seconds(1800),
                                 .test_before_acquire = true,
                                 .dead_peer_timeout = pin_bound,
                                 .lock_timeout = lock_bound / 4,
                                 .statement_timeout = lock_bound * 3 / 4,
                                 .cancel_timeout = lock_bound / 4,
                                 .give_up_connecting = checkpoint});
  if (!pool) {
    // A stop gives up a connection that a silent server keeps waiting: the start-up stops.
    if (checkpoint()) return stopped();
    return failed(report_of(std::move(pool.error())).with_hint(fn_main_common::database_url_hint));
  }
  // What a snapshot that gives up on the statement limit reports: the limit and the lock
  // lifetime that bounds it.
  const state_vm_runtimes::StatementLimit statement_limit{
      .limit = lock_bound * 3 / 4,
      .setting = ms(config.action_effect_reconciler_lock_ttl) < pin_bound
                     ? "TRELVON_ACTION_EFFECT_RECONCILER_LOCK_TTL_MS"
                     : "TRELVON_LOCK_TTL_MS"};
  if (checkpoint()) return stopped();

  // 4. Engine schema and backend. The migrations run on a connection of their own without
  // those bounds: they wait for another program's run to end (an advisory lock), and one may
  // take as long as its tables need once it has its locks; each lock it asks for has the
  // runner's own short timeout, so the writers of running programs are not held behind it.
  // The second connection looks at what a try that waits for a lock waits behind.
  {
    auto migrations_pool = postgres_pool::Pool::connect(
        config.database_url, postgres_pool::PoolOptions{.max_connections = 2,
                                                        .acquire_timeout = std::chrono::seconds(30),
                                                        .dead_peer_timeout = pin_bound,
                                                        .give_up_connecting = checkpoint});
    if (!migrations_pool) {
      if (checkpoint()) return stopped();
      return failed(report_of(std::move(migrations_pool.error()))
                        .with_hint(fn_main_common::database_url_hint));
    }
    // Beside running programs each migration gives way on a lock conflict and is tried
    // again, until it is applied or a stop is requested: a conflict never ends the node.
    backend_postgres_migrations::RunOptions options;
    options.stop_requested = [&checkpoint] { return checkpoint(); };
    if (auto migrated = backend_postgres_migrations::run(*migrations_pool, options); !migrated) {
      if (migrated.error().kind() == backend_postgres_migrations::Error::Kind::stopped ||
          checkpoint()) {
        return stopped();
      }
      return failed(report_of(std::move(migrated.error())));
    }
    migrations_pool->close();
  }
  backend_postgres::PostgresBackend backend(std::move(*pool));
  if (checkpoint()) return stopped();

  // The pinning manager's own connections, one for each of its three statements (claim,
  // refresh, release), so that they never wait for a connection behind the rest of the node.
  // A wait for a lock ends well inside the lapse window, so that a table lock held by an
  // operator or a schema change holds up neither the refresh past its pins' lapse nor a stop
  // past its grace: the statement then counts as having written nothing. A statement the
  // server does not answer is cancelled, and its connection given up, within the window too.
  const std::chrono::milliseconds ownership_bound =
      std::max(std::chrono::milliseconds(4), pin_bound);
  auto ownership_pool = postgres_pool::Pool::connect(
      config.database_url, postgres_pool::PoolOptions{.max_connections = ownership_connections,
                                                      .acquire_timeout = ownership_bound,
                                                      .idle_timeout = std::chrono::seconds(600),
                                                      .max_lifetime = std::chrono::seconds(1800),
                                                      .test_before_acquire = true,
                                                      .dead_peer_timeout = ownership_bound,
                                                      .lock_timeout = ownership_bound / 4,
                                                      .statement_timeout = ownership_bound * 3 / 4,
                                                      .cancel_timeout = ownership_bound / 4,
                                                      .give_up_connecting = checkpoint});
  if (!ownership_pool) {
    if (checkpoint()) return stopped();
    return failed(
        report_of(std::move(ownership_pool.error())).with_hint(fn_main_common::database_url_hint));
  }
  const backend_postgres::PostgresBackend ownership_backend(std::move(*ownership_pool));
  if (checkpoint()) return stopped();

  // 6. Observability: its store, schema and migrations, the essential-metrics pipeline and the
  // events pipeline. Its sweepers and readers wait for a lock held elsewhere no longer than the
  // main pool's statements do, and a statement whose server answers neither it (past the
  // configured statement time-out) nor its cancel costs its connection: a stop never waits on
  // them, and a reader is answered.
  auto observability = observability_bringup::start(
      spawner, observability_bringup::Params{*config.observability,
                                             in.node_id,
                                             in.essential_metrics,
                                             in.stop.child(),
                                             in.drain.child(),
                                             {.lock_timeout = lock_bound / 4,
                                              .cancel_timeout = lock_bound / 4,
                                              .dead_peer_timeout = pin_bound,
                                              .give_up_connecting = checkpoint}});
  if (!observability) {
    // Its migrations end early, as an error, when a stop is requested while they give way.
    if (checkpoint()) return stopped();
    return failed(report_of(std::move(observability.error())));
  }
  warn_of_other_modules(observability->write.pool(), in.node_id, config.user_modules);
  if (checkpoint()) return stopped();

  // 7. Python worker spec.
  worker_python::Config python_config;
  python_config.node_id = in.node_id.to_string();
  python_config.attach_timeout = config.worker_attach_timeout;
  if (!config.user_modules.empty()) {
    python_config = std::move(python_config).with_user_modules(config.user_modules);
  }
  auto prepared = worker_python::prepare(std::move(python_config));
  if (!prepared) return failed(report_of(prepared.error()));

  // 8. Worker bridge and pool. Starting the workers takes seconds: a stop asked for meanwhile
  // interrupts it (the request cancels the stop token at once) and ends the start-up quietly.
  auto workers = [&] {
    return worker_remote_bringup::start(spawner, in.stop, std::move(*prepared).into_binder(),
                                        worker_remote_bringup::WorkerSettings{
                                            .worker_grpc_addr = config.worker_grpc_addr.to_string(),
                                            .worker_count = config.worker_count,
                                            .concurrent_per_worker = config.concurrent_per_worker,
                                            .max_action_lifecycle = config.max_action_lifecycle,
                                            .max_draining_workers = config.max_draining_workers,
                                        });
  }();
  if (checkpoint()) return stopped();
  if (!workers) {
    const auto* pool_error = std::get_if<worker_process_pool::InitError>(&workers.error().kind);
    const std::optional<std::string> hint =
        pool_error != nullptr && pool_error->attach_timed_out()
            ? std::optional(attach_timeout_hint(config, *pool_error))
            : std::nullopt;
    auto report = report_of(std::move(workers.error()));
    if (hint) report = std::move(report).with_hint(*hint);
    return failed(std::move(report));
  }

  // 9. Worker pool loop. Once the lock renewal has ended, for whatever reason, the node can no
  // longer vouch for its request locks: the pool hands out no more calls (those running may
  // finish), and the hand-offs of recorded calls waiting for room are abandoned. A stop does the
  // same: the calls running finish within the grace, the queued ones are left for adoption.
  // Every call is checked again at the moment it is handed to a worker: its request lock must
  // still be known held (its local deadline ahead) and its instance not fenced.
  namespace aer = action_effect_reconciler;
  const auto request_ttl = ms(config.action_effect_reconciler_lock_ttl);
  // The fences of the instances being driven: an instance's fence ends its hand-offs.
  const auto fences = std::make_shared<aer::InstanceFences>();
  // The keys this node has delivered or is delivering, with their locks' local deadlines:
  // revival and adoption take over this node's other rows, the calls it recorded but could not
  // hand to the worker pool.
  auto ledger = std::make_shared<aer::DeliveryLedger>(request_ttl);
  auto adoption = std::make_shared<aer::AdoptionList>();
  auto hand_out = std::make_shared<aer::HandOutCheck>(ledger, fences, adoption);
  // A write the database refused because an instance's pin is no longer this node's fences the
  // instance here: its drive ends and nothing more of it is handed out.
  const backend_postgres::PinnedWrites pinned_writes{
      in.node_id, [fences](const ids::InstanceId& id) { (void)fences->fence(id); }};
  // Nothing is handed out from the moment a stop is asked for: the signal may still wait for the
  // listener thread, which takes it and cancels the stop token.
  const auto stopping = [stop = in.stop] {
    return stop.is_cancelled() || os_shutdown_requests::shutdown_signal_pending();
  };
  const std::function<bool(const worker_remote_pool::Dispatch&)> may_begin =
      [hand_out, stopping](const worker_remote_pool::Dispatch& dispatch) {
        const auto key = request_key_of(dispatch);
        if (stopping()) {
          if (key) hand_out->dropped(*key);
          return false;
        }
        return !key || hand_out->may_hand_out(*key);
      };
  const task_kit::CancellationToken pool_drain = in.drain.child();
  const task_kit::CancellationToken hand_outs_end = in.stop.child();
  auto worker_loop = worker_remote_pool::run(
      workers->pool, in.drain.child(),
      {.stop_dispatching = hand_outs_end,
       .may_hand_out = may_begin,
       // The same check again as the dispatch leaves for its worker: one checked before a
       // freeze, or before the stop, and queued since, is not sent.
       .may_leave = may_begin,
       .dropped =
           [hand_out](const worker_remote_pool::Dispatch& dispatch) {
             if (const auto key = request_key_of(dispatch)) hand_out->dropped(*key);
           },
       // The worker begins none past its lock's lapse (less a margin), as the node knows it
       // when the dispatch leaves and whenever the worker asks while it waits there; one it did
       // not begin is left for adoption.
       .begin_by = [hand_out](const worker_remote_pool::Dispatch& dispatch)
           -> std::optional<task_kit::TimePoint> {
         const auto key = request_key_of(dispatch);
         return key ? hand_out->begin_by(*key) : task_kit::TimePoint::max();
       },
       .withheld =
           [hand_out](const worker_remote_pool::Dispatch& dispatch) {
             if (const auto key = request_key_of(dispatch)) hand_out->withheld(*key);
           },
       .stop_notice =
           worker_remote_pool::LoopOptions::StopNotice{
               in.stop, std::chrono::ceil<std::chrono::seconds>(in.shutdown_grace)}});
  workers->pool.reset();
  if (auto s = spawner.spawn("worker pool loop",
                             [loop = std::move(worker_loop.loop)] { return loop(); });
      !s) {
    return failed(report_of(s.error()));
  }
  auto dispatch =
      std::make_shared<action_runtime_worker_pool::WorkerPoolActionRequester>(worker_loop.requests);
  worker_loop.requests.reset();

  // 10. Main HTTP server: the routers and the document are built whether or not it runs.
  {
    http_api::ApiRouter api;
    api.merge(api_essential_metrics_http::router(observability->read))
        .merge(api_observability_events_http::router(observability->read))
        .merge(api_observability_state_http::router(observability->read));
    auto router = main_router(std::move(api));
    if (config.http.enabled) {
      if (auto s = http_bringup::start(spawner, "main http server", config.http.addr,
                                       std::move(router), in.stop.child());
          !s) {
        return failed(report_of(std::move(s.error())));
      }
    } else {
      logger.info("http server disabled (set TRELVON_HTTP_ENABLED=true to enable)");
    }
  }
  if (checkpoint()) return stopped();

  // 13. Execution bring-up.
  const std::chrono::milliseconds drain_grace =
      std::min<std::chrono::milliseconds>(max_drain_grace, in.shutdown_grace);
  const task_kit::CancellationToken exec_stop = in.stop.child();
  const task_kit::CancellationToken exec_drain = in.drain.child();
  const task_kit::CancellationToken hand_offs = exec_stop.child();
  const auto codec = std::make_shared<const vm_codec_msgpack::MsgPackCodec>();

  // Pinned batches.
  auto [pinned_tx, pinned_rx] =
      task_kit::bounded_queue<std::vector<workload_pinning_manager::PinnedHandle>>(1);

  // Executables cache.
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
    return failed(report_of(s.error()));
  }

  // The completions registry comes first (no task yet): the writer hands the results it has
  // recorded to the VMs, so a waiting VM takes a local result at once, without a poll; a VM
  // that starts waiting after its result was handed out looks it up with its new demand.
  auto [completion_ack_tx, completion_ack_rx] =
      task_kit::unbounded_queue<backend_postgres::CompletionKey>();
  auto completions =
      promise_settlement_demand_registry::state<action_completions_reconciler::BufferedCompletion,
                                                backend_postgres::CompletionKey>(
          std::move(completion_ack_tx));

  // Durable action completions writer, over the worker pool's completions. What it holds is
  // shared with the request lock renewal, which renews those rows' locks after the stop until the
  // writer has stored them or ended.
  const auto held_results = std::make_shared<action_completions_reconciler::writer::HeldResults>();
  in.results_held = [held_results] { return held_results->size(); };
  if (auto s = spawner.spawn(
          "durable action completions writer",
          [provider = action_runtime_worker_pool::WorkerPoolActionCallCompletionsProvider(
               std::move(worker_loop.completions)),
           backend, codec, stop = exec_stop.child(), grace = in.shutdown_grace,
           deliver = completions.driver.deliverer(), ledger, held_results]() mutable {
            auto hand_out = [&](std::span<const backend_postgres::CompletionRecord> records) {
              for (const auto& record : records) {
                (void)ledger->settle({record.key.vm_id, record.key.promise_state_id});
              }
              action_completions_reconciler::poller::deliver_recorded(deliver, *codec, records);
            };
            return action_completions_reconciler::writer::run(
                provider, backend, *codec,
                action_completions_reconciler::writer::Options{.stop = stop,
                                                               .grace = grace,
                                                               .wind_down = writer_wind_down,
                                                               .on_recorded = hand_out,
                                                               .clock = &task_kit::system_clock(),
                                                               .held_results = held_results});
          });
      !s) {
    return failed(report_of(s.error()));
  }

  // Completions acker, registry and poller.
  if (auto s = spawner.spawn("durable action completions acker",
                             [rx = std::move(completion_ack_rx), backend, stop = exec_stop.child(),
                              drain_grace]() mutable {
                               action_completions_reconciler::acker::run(rx, backend, stop,
                                                                         drain_grace);
                             });
      !s) {
    return failed(report_of(s.error()));
  }
  if (auto s =
          spawner.spawn("durable action completions poller",
                        [driver = std::move(completions.driver), backend, codec, ledger]() mutable {
                          // A completion found, whoever recorded it, ends every dispatch
                          // of its call still on this node before its VM takes it.
                          action_completions_reconciler::poller::Options options;
                          options.found = [ledger](const backend_postgres::CompletionKey& k) {
                            (void)ledger->settle({k.vm_id, k.promise_state_id});
                          };
                          return action_completions_reconciler::poller::run(
                              std::move(driver), backend, *codec, std::move(options));
                        });
      !s) {
    return failed(report_of(s.error()));
  }

  // Sleeps acker, registry and poller.
  auto [sleep_ack_tx, sleep_ack_rx] = task_kit::unbounded_queue<backend_postgres::SleepKey>();
  if (auto s = spawner.spawn(
          "durable sleeps acker",
          [rx = std::move(sleep_ack_rx), backend, stop = exec_stop.child(), drain_grace]() mutable {
            sleep_reconciler::acker::run(rx, backend, stop, drain_grace);
          });
      !s) {
    return failed(report_of(s.error()));
  }
  auto sleeps =
      promise_settlement_demand_registry::state<std::uint64_t, backend_postgres::SleepKey>(
          std::move(sleep_ack_tx));
  if (auto s = spawner.spawn("durable sleeps poller",
                             [driver = std::move(sleeps.driver), backend,
                              interval = config.sleep_poll_interval]() mutable {
                               return sleep_reconciler::poller::run(std::move(driver), backend,
                                                                    interval);
                             });
      !s) {
    return failed(report_of(s.error()));
  }

  // Held request locks and their renewal, with the adoption of stranded requests.
  auto [locks_tx, locks_rx] = task_kit::unbounded_queue<aer::HeldLock>();
  const auto request_heartbeat = ms(config.action_effect_reconciler_lock_heartbeat);
  using PerInstanceRequester = action_runtime_metadata_compat::WithVmIdActionCallRequester<
      ids::InstanceId, std::shared_ptr<action_runtime_worker_pool::WorkerPoolActionRequester>>;
  auto requester_for = [dispatch](const ids::InstanceId& vm_id) {
    return PerInstanceRequester{vm_id, dispatch};
  };
  // Filled once the VM runtimes cache exists; the renewal loop's first adoption round comes
  // after its first heartbeat.
  auto cached = std::make_shared<std::function<bool(const ids::InstanceId&)>>(
      [](const ids::InstanceId&) { return false; });
  auto adopter = std::make_shared<aer::Adopter<decltype(requester_for)>>(
      adoption,
      [flush = std::make_shared<aer::lock_batcher::Flush>(
           backend, in.node_id, request_ttl, aer::lock_batcher::Read::locks,
           task_kit::system_clock(), fences, ledger)](std::span<const ids::InstanceId> ids) {
        return (*flush)(ids);
      },
      [cached](const ids::InstanceId& id) { return (*cached)(id); }, requester_for, *codec, ledger,
      hand_offs.child());
  {
    aer::renewal::Settings renewal_settings{in.node_id};
    renewal_settings.heartbeat = request_heartbeat;
    renewal_settings.ttl = request_ttl;
    renewal_settings.on_heartbeat = [adopter, codec] { return adopter->pass(); };
    renewal_settings.ledger = ledger;
    renewal_settings.on_not_pinned = pinned_writes.refused;
    renewal_settings.result_held = [held_results](const aer::ActionCallRequestKey& key) {
      return held_results->holds(backend_postgres::CompletionKey{key.vm_id, key.promise_state_id});
    };
    renewal_settings.results_settled = held_results->ended();
    if (auto s = spawner.spawn(
            "action effect reconciler lock renewal",
            [rx = std::move(locks_rx), backend, pool_drain, settings = std::move(renewal_settings),
             hand_offs, hand_outs_end]() mutable {
              auto ended = aer::renewal::run(backend, settings, rx, pool_drain);
              hand_offs.cancel();
              hand_outs_end.cancel();
              return ended;
            });
        !s) {
      return failed(report_of(s.error()));
    }
  }

  // The four batchers, each on a child of the bring-up's drain child.
  aer::request_batcher::Submit submit_request;
  aer::request_batcher::SubmitAll submit_requests;
  {
    const auto settings = batch_settings(config.action_effect_reconciler_request_batch_max,
                                         config.action_effect_reconciler_request_batch_delay);
    auto intake = batcher::make_intake<backend_postgres::ActionCallRequestRecord,
                                       aer::request_batcher::Reply>(settings);
    aer::request_batcher::Settings flush_settings{in.node_id};
    flush_settings.ttl = request_ttl;
    flush_settings.stop = exec_stop.child();
    flush_settings.fences = fences;
    if (auto s = spawner.spawn(
            "action effect reconciler request batcher",
            [rx = std::move(intake.receiver), settings, token = exec_drain.child(),
             flush = aer::request_batcher::Flush(backend, flush_settings)]() mutable {
              batcher::run(
                  std::move(rx), settings,
                  batcher::WriteStrategy<backend_postgres::ActionCallRequestRecord,
                                         aer::request_batcher::Reply>{},
                  [&](std::vector<backend_postgres::ActionCallRequestRecord>&& records) {
                    return flush(std::move(records));
                  },
                  aer::request_batcher::bytes_of, token);
            });
        !s) {
      return failed(report_of(s.error()));
    }
    submit_request =
        [handle = intake.handle](
            backend_postgres::ActionCallRequestRecord record) -> aer::request_batcher::Reply {
      auto reply = handle.submit(std::move(record));
      if (!reply) return tl::unexpected(aer::request_batcher::RecordError::BatcherGone);
      return std::move(*reply);
    };
    submit_requests = [handle = std::move(intake.handle)](
                          std::vector<backend_postgres::ActionCallRequestRecord> records) {
      std::vector<aer::request_batcher::Reply> out;
      out.reserve(records.size());
      for (auto& reply : handle.submit_all(std::move(records))) {
        if (reply) {
          out.push_back(std::move(*reply));
        } else {
          out.push_back(tl::unexpected(aer::request_batcher::RecordError::BatcherGone));
        }
      }
      return out;
    };
  }
  auto outcomes = workflow_completion::outcome_batcher(
      backend,
      batch_settings(config.workflow_completion_batch_max, config.workflow_completion_batch_delay),
      exec_drain.child(), task_kit::system_clock(), pinned_writes);
  if (auto s = spawner.spawn("workflow completion batcher", std::move(outcomes.run)); !s) {
    return failed(report_of(s.error()));
  }
  auto snapshots = state_vm_runtimes::snapshot_batcher(
      backend, batch_settings(config.snapshot_batch_max, config.snapshot_batch_delay),
      exec_drain.child(), task_kit::system_clock(), pinned_writes, statement_limit);
  if (auto s = spawner.spawn("snapshot batcher", std::move(snapshots.run)); !s) {
    return failed(report_of(s.error()));
  }
  aer::lock_batcher::Submit submit_lock;
  {
    const auto settings = batch_settings(config.action_effect_reconciler_lock_batch_max,
                                         config.action_effect_reconciler_lock_batch_delay);
    auto intake = batcher::make_intake<ids::InstanceId, aer::lock_batcher::Reply>(settings);
    if (auto s = spawner.spawn(
            "action effect reconciler lock batcher",
            [rx = std::move(intake.receiver), settings, token = exec_drain.child(),
             flush = aer::lock_batcher::Flush(backend, in.node_id, request_ttl,
                                              aer::lock_batcher::Read::revival,
                                              task_kit::system_clock(), fences, ledger)]() mutable {
              batcher::run(
                  std::move(rx), settings, LockStrategy{InstanceKey{}, {}},
                  [&](std::vector<ids::InstanceId>&& instances) { return flush(instances); },
                  // An instance id carries no value: the requests its flush reads are bounded
                  // by bytes in the lock statement.
                  [](const ids::InstanceId&) { return sizeof(ids::InstanceId); }, token);
            });
        !s) {
      return failed(report_of(s.error()));
    }
    submit_lock =
        [handle = std::move(intake.handle)](ids::InstanceId vm_id) -> aer::lock_batcher::Reply {
      auto reply = handle.submit(vm_id);
      if (!reply) return tl::unexpected(aer::lock_batcher::LockError::BatcherGone);
      return std::move(*reply);
    };
  }

  // The VM runtimes cache: revival reconciles the instance's outstanding requests first.
  auto recorder = std::make_shared<BatcherRequestRecorder>(submit_request, submit_requests);
  auto renewal = std::make_shared<QueueLockRenewal>(locks_tx);
  state_vm_runtimes::EffectorProvider effectors =
      [outcomes = outcomes.handle, recorder, dispatch, renewal, backend, ledger, adoption, fences,
       stop = hand_offs.child(), completions = std::move(completions.registrar),
       sleeps = std::move(sleeps.registrar),
       park_threshold = std::chrono::duration_cast<task_kit::Duration>(
           config.sleep_park_threshold)](const backend_postgres::InstanceId& vm_id) {
        auto requester = std::make_shared<PoolActionRequester>(vm_id, dispatch);
        auto action_calls = std::make_shared<ActionCallPromises>();
        return state_vm_runtimes::Effector{
            std::make_unique<ActionCallNoting>(
                std::make_unique<fullset_effect_handler::EffectHandler>(
                    vm_id,
                    fullset_effect_handler::Collaborators{
                        outcomes, recorder, requester,
                        std::make_shared<DispatchNoting>(renewal, action_calls), backend, ledger,
                        adoption, stop, fences}),
                action_calls),
            std::make_unique<DurableSettler>(
                extcall_reconciler::PromiseSettler(completions.subscribe(vm_id),
                                                   sleeps.subscribe(vm_id)),
                action_calls, Dormancy{vm_id, backend, park_threshold})};
      };
  // Each instance's driver runs on its drive's thread, which only waits for its end.
  state_vm_runtimes::SpawningFactory spawning = state_vm_runtimes::SpawningFactory{
      backend,
      executables,
      std::move(effectors),
      state_vm_runtimes::Observability{observability->emitter,
                                       observability->vm_driver_hooks_policy},
      snapshots.handle,
      vm_driver::Settings{.limits =
                              config.vm_limits}}.run_on_waiter();
  using Reconciling =
      aer::reconciling_factory::ReconcilingFactory<state_vm_runtimes::SpawningFactory,
                                                   decltype(requester_for)>;
  // The lock batch of a revival looks for a stored outcome before anything of the instance is
  // delivered or run, and reads its snapshot.
  using Factory = RuntimesFactory<Reconciling>;
  Factory factory{
      std::make_shared<Reconciling>(std::move(spawning), *codec, submit_lock, requester_for,
                                    locks_tx, adoption, ledger, hand_offs.child(), fences),
      codec};
  using Cache = state_manager::State<ids::InstanceId, state_vm_runtimes::SharedSpawned, Factory>;
  auto [runtimes_state, runtimes_sweeper] = Cache::make(config.vm_retention, std::move(factory));
  auto runtimes = std::make_shared<Cache>(std::move(runtimes_state));
  *cached = [maps = std::weak_ptr<const Cache>(runtimes)](const ids::InstanceId& id) {
    auto cache = maps.lock();
    return cache != nullptr && cache->maps().contains(id);
  };
  if (auto s =
          spawner.spawn("vm runtimes sweeper",
                        [inputs = std::move(runtimes_sweeper), period = config.vm_sweep_interval] {
                          state_manager::sweeper_run(inputs, period, release_heap_after_burst);
                        });
      !s) {
    return failed(report_of(s.error()));
  }

  // Workload pinning manager. Its room is lowered by the execution driver when the system
  // refuses a drive's thread.
  auto room = std::make_shared<workload_pinning_manager::Room>(config.max_concurrent_instances);
  workload_pinning_manager::Params params{
      .stop_polling = exec_stop.child(),
      .stop_maintenance = exec_drain,
      .backend =
          std::make_shared<workload_pinning_manager::PostgresPinningBackend>(ownership_backend),
      .pinned_batches = std::move(pinned_tx),
      .max_pinned = config.max_concurrent_instances,
      .room = room,
      .pinning_ttl = ms(config.lock_ttl),
      .poll_interval = config.workload_poll_interval,
      .pinning_heartbeat = ms(config.lock_heartbeat),
      .unpin_retry_delay = unpin_retry_delay,
      .fencing_margin = ms(config.pinning_fencing_margin),
      .node_id = in.node_id,
      .newest_snapshot_format = static_cast<std::int64_t>(vm_codec_msgpack::newest_snapshot_format),
  };
  if (auto s = supervisor.spawn("workload pinning manager",
                                [params = std::move(params)]() mutable {
                                  return workload_pinning_manager::run(std::move(params));
                                });
      !s) {
    return failed(report_of(s.error()));
  }

  // Execution driver.
  execution_driver::DriveContext context{
      std::make_shared<execution_vm_runtimes::CachedVmRuntimes<Cache>>(std::move(runtimes)),
      std::make_shared<execution_driver::PostgresTerminalOutcomes>(backend, pinned_writes),
      [fences](const ids::InstanceId& id, const task_kit::CancellationToken& fence) {
        return fences->enter(id, fence);
      },
      std::make_shared<execution_driver::LocksNotTakenNotes>(), room,
      // What the workers' actions may need at once, and a few of the node's own.
      std::min<std::uint64_t>(
          config.max_concurrent_instances,
          saturating_sum(
              {saturating_product(config.worker_count, config.concurrent_per_worker), 16}))};
  if (auto s = spawner.spawn("execution driver",
                             [token = exec_stop.child(), rx = std::move(pinned_rx),
                              context = std::move(context)]() mutable {
                               execution_driver::run(token, std::move(rx), std::move(context));
                             });
      !s) {
    return failed(report_of(s.error()));
  }

  // 14. Scheduler.
  if (auto s = scheduler_bringup::start(
          spawner,
          scheduler_bringup::Settings{
              .poll_interval = ms(config.scheduler_poll_interval),
              .batch_max = static_cast<std::uint32_t>(
                  std::min<std::uint64_t>(config.scheduler_batch_max, UINT32_MAX))},
          backend, in.stop.child());
      !s) {
    return failed(report_of(s.error()));
  }

  // The start-up's own handles (backend, caches, batcher handles) are released on return.
  return {};
}

}  // namespace trelvon::node
