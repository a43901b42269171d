// The VM runtimes cache and its spawning factory: a live VM per instance, revived from
// PostgreSQL on first use and driven on its own thread.
//
//   SpawningFactory factory{backend, executables, effectors, observability, snapshot_handle};
//   auto [cache, sweeper] = VmRuntimesCache::make(60s, std::move(factory));
//   auto vm = cache.get(instance_id);          // revives the instance unless it is cached
//   Evicted end = wait_for_end(*vm);          // its driver's end
//
// `produce` (span "produce", field `vm_id`): loads the snapshot and executable id
// ("select:vm_runtime_snapshots_for_revive"; no row: Load(NotFound ..)), or takes them as read
// by a batch of revivals (`revive(vm_id, read)`, nothing read: the same error); gets the executable
// from the executables cache (ExecutableProvider(..); the cache keeps no failed entry), decodes the
// snapshot into a Runtime (Deserialization), builds the SnapshotAdapter, the effector (effect
// handler and promise settler from the `EffectorProvider`) and the hooks (Tracing, plus the
// observability hooks when an emitter is configured, numbered from 0 for this run), keeps the
// executable's cache handle alive with the Spawned, and starts the driver inside the span
// "drive_runtime" (field `key`) on a thread of the factory's pool ("vm driver",
// `task_kit::driver_stack_size`): a driver's thread serves the next instance once it is done;
// or, made with `run_on_waiter`, prepares it to run on the thread that first waits for its end.
// Decoding needs `msgpack::min_decode_stack_bytes` of stack on the calling thread.
//
// `finished` revives an instance whose outcome is stored: it must never run, whatever its
// runnable row and snapshot still hold (a crash before its park, a fence racing its finish,
// calls or timers abandoned when the outcome was recorded). Its Spawned ends at once as
// finished (`spawn_finished`; INFO "revived instance already has an outcome; parking it without
// running it" with `vm_id`) and the drive then parks it; nothing of it is loaded or delivered.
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
  // Why this build cannot read the instance's stored snapshot, where another may: a format
  // past this build's ("snapshot format 3 written by a newer build"), or chunks that are not
  // found. Nothing for every other error.
  [[nodiscard]] std::optional<std::string> unreadable_snapshot() const;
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

  // Drivers are prepared, not started: each runs on the thread that first waits for its end
  // (`prepare` in spawner.hpp), and the pool stays unused. For callers that obtain a VM only to
  // wait for its end on a thread of their own.
  [[nodiscard]] SpawningFactory run_on_waiter() && {
    run_on_waiter_ = true;
    return std::move(*this);
  }

  [[nodiscard]] tl::expected<SharedSpawned, SpawningError> produce(const InstanceId& vm_id) const;
  [[nodiscard]] tl::expected<SharedSpawned, SpawningError> revive(
      const InstanceId& vm_id, std::optional<backend_postgres::ReviveData> read) const;
  [[nodiscard]] tl::expected<SharedSpawned, SpawningError> finished(const InstanceId& vm_id) const;

 private:
  [[nodiscard]] tl::expected<SharedSpawned, SpawningError> start(
      const InstanceId& vm_id, backend_postgres::ReviveData stored) const;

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
  bool run_on_waiter_ = false;
};

using VmRuntimesCache = state_manager::State<InstanceId, SharedSpawned, SpawningFactory>;
using VmRuntimeHandle = state_manager::Handle<InstanceId, SharedSpawned>;

[[nodiscard]] Evicted wait_for_end(const VmRuntimeHandle& vm);

}  // namespace trelvon::state_vm_runtimes
