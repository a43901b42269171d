// The VM runtimes cache and its spawning factory: a live VM per instance, revived from
// PostgreSQL on first use and driven on its own thread.
//
//   SpawningFactory factory{backend, executables, effectors, observability, snapshot_handle};
//   auto [cache, sweeper] = VmRuntimesCache::make(60s, std::move(factory));
//   auto vm = cache.get(instance_id);          // revives the instance unless it is cached
//   Evicted end = wait_for_end(*vm);          // its driver's end
//
// `produce` (span "produce", field `vm_id`): loads the snapshot and executable id
// ("select:vm_runtime_snapshots_for_revive"; no row: Load(NotFound ..)), gets the executable
// from the executables cache (ExecutableProvider(..); the cache keeps no failed entry), decodes the
// snapshot into a Runtime (Deserialization), builds the SnapshotAdapter, the effector (effect
// handler and promise settler from the `EffectorProvider`) and the hooks (Tracing, plus the
// observability hooks when an emitter is configured, numbered from 0 for this run), keeps the
// executable's cache handle alive with the Spawned, and starts the driver inside the span
// "drive_runtime" (field `key`) on a thread of the factory's pool ("vm driver",
// `task_kit::driver_stack_size`): a driver's thread serves the next instance once it is done.
// Decoding needs `msgpack::min_decode_stack_bytes` of stack on the calling thread.
//
// `wait_for_end` waits for the driver's end; an end other than the instance's own (cancelled,
// failed, panicked) marks the entry to be dropped once no holder is left, so the next claim
// revives the instance afresh from its stored snapshot instead of meeting "already reported".
// Any thread.
#pragma once

#include <trelvon/backend_postgres/backend.hpp>
#include <trelvon/log/log.hpp>
#include <trelvon/state_manager/state.hpp>
#include <trelvon/state_vm_executables/executables.hpp>
#include <trelvon/state_vm_runtimes/snapshot_batcher.hpp>
#include <trelvon/state_vm_runtimes/spawner.hpp>
#include <trelvon/vm_driver/observability.hpp>

#include <tl/expected.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace trelvon::state_vm_runtimes {

struct Effector {
  std::unique_ptr<vm_driver::EffectHandler> effect_handler;
  std::unique_ptr<vm_driver::PromiseSettler> settler;
};
// Builds the effector of one instance (FnEffectorProvider).
using EffectorProvider = std::function<Effector(const InstanceId&)>;

struct Observability {
  std::shared_ptr<vm_driver::ObservabilityEmitter> emitter;
  vm_driver::VmDriverHooksPolicy policy;
};

// Travels inside other errors: "Load(..)", "ExecutableProvider(..)", "Deserialization(..)",
// "Spawn(SpawnError { code: .. })".
struct SpawningError {
  struct Load {
    backend_postgres::Error error;
  };
  struct ExecutableProvider {
    state_vm_executables::LoadError error;
  };
  struct Deserialization {
    vm_codec_msgpack::DecodeError error;
  };
  struct Spawn {
    task_kit::SpawnError error;
  };
  std::variant<Load, ExecutableProvider, Deserialization, Spawn> kind;
  std::string debug() const;
};

using SharedSpawned = std::shared_ptr<Spawned>;

class SpawningFactory {
 public:
  SpawningFactory(backend_postgres::PostgresBackend backend,
                  std::shared_ptr<const state_vm_executables::ExecutablesCache> executables,
                  EffectorProvider effectors, std::optional<Observability> observability,
                  SnapshotBatcherHandle snapshots, vm_driver::Settings driver_settings = {})
      : backend_(std::move(backend)),
        executables_(std::move(executables)),
        effectors_(std::move(effectors)),
        observability_(std::move(observability)),
        snapshots_(std::move(snapshots)),
        driver_settings_(driver_settings),
        drivers_(std::make_shared<task_kit::ThreadPool>(task_kit::ThreadPool::Options{
            .name = "vm driver", .stack_size = task_kit::driver_stack_size})) {}

  [[nodiscard]] tl::expected<SharedSpawned, SpawningError> produce(const InstanceId& vm_id) const;

 private:
  backend_postgres::PostgresBackend backend_;
  std::shared_ptr<const state_vm_executables::ExecutablesCache> executables_;
  EffectorProvider effectors_;
  std::optional<Observability> observability_;
  SnapshotBatcherHandle snapshots_;
  vm_driver::Settings driver_settings_;
  vm_codec_msgpack::MsgPackCodec codec_;
  // The drivers' threads, shared by the factory's copies. Closed with the last copy: idle
  // threads end then, a thread still driving ends after its driver.
  std::shared_ptr<task_kit::ThreadPool> drivers_;
};

// What `OutcomeGate` fails with: the check of the stored outcome ("OutcomeCheck(..)"), the
// start of a finished revival ("Spawn(..)"), or the inner factory's own error, unchanged.
template <typename InnerError>
struct OutcomeGateError {
  struct OutcomeCheck {
    backend_postgres::Error error;
  };
  struct Spawn {
    task_kit::SpawnError error;
  };
  std::variant<OutcomeCheck, Spawn, InnerError> cause;

  [[nodiscard]] std::string message() const {
    if (const auto* e = std::get_if<OutcomeCheck>(&cause)) {
      return "checking for a stored outcome failed: " + e->error.message();
    }
    if (const auto* e = std::get_if<Spawn>(&cause)) return e->error.message();
    return std::get<InnerError>(cause).message();
  }
  [[nodiscard]] std::string debug() const {
    if (const auto* e = std::get_if<OutcomeCheck>(&cause)) {
      return "OutcomeCheck(" + e->error.debug() + ")";
    }
    if (const auto* e = std::get_if<Spawn>(&cause)) return "Spawn(" + e->error.debug() + ")";
    return std::get<InnerError>(cause).debug();
  }
};

namespace detail {
inline const log::Logger outcome_gate_logger{"trelvon_state_vm_runtimes::outcome_gate"};
}  // namespace detail

// The first step of every revival: an instance whose outcome is stored is over, so whatever
// its runnable row and snapshot still hold (a crash before its park, a fence racing its finish,
// calls or timers abandoned when the outcome was recorded) must never run. Such an instance is
// revived as finished (`spawn_finished`; INFO "revived instance already has an outcome;
// parking it without running it" with `vm_id`) before `Inner` delivers any of its requests
// again or steps its VM; the drive then parks it. Any other instance is `Inner`'s. One
// statement per revival ("select:vm_execution_results_exists"). Threads: as `Inner`.
template <typename Inner>
class OutcomeGate {
  using InnerResult = decltype(std::declval<Inner&>().produce(std::declval<InstanceId>()));

 public:
  using Error = OutcomeGateError<typename InnerResult::error_type>;

  OutcomeGate(backend_postgres::PostgresBackend backend, Inner inner)
      : backend_(std::move(backend)), inner_(std::move(inner)) {}

  [[nodiscard]] tl::expected<SharedSpawned, Error> produce(const InstanceId& vm_id) const {
    auto stored = backend_.outcome_stored(vm_id);
    if (!stored) {
      return tl::unexpected(Error{typename Error::OutcomeCheck{std::move(stored.error())}});
    }
    if (*stored) {
      detail::outcome_gate_logger.info(
          "revived instance already has an outcome; parking it without running it",
          {{"vm_id", vm_id.debug()}});
      auto finished = spawn_finished();
      if (!finished) return tl::unexpected(Error{typename Error::Spawn{finished.error()}});
      return std::move(*finished);
    }
    auto value = inner_.produce(vm_id);
    if (!value) return tl::unexpected(Error{std::move(value.error())});
    return SharedSpawned(std::move(*value));
  }

 private:
  backend_postgres::PostgresBackend backend_;
  Inner inner_;
};

using VmRuntimesCache = state_manager::State<InstanceId, SharedSpawned, SpawningFactory>;
using VmRuntimeHandle = state_manager::Handle<InstanceId, SharedSpawned>;

[[nodiscard]] Evicted wait_for_end(const VmRuntimeHandle& vm);

}  // namespace trelvon::state_vm_runtimes
