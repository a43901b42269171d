/*
 * Turns a stored VM instance into a driver that is running or ready to run. `produce` reads the
 * stored state itself, `revive` takes state its caller has read, and both go on to `start`, which
 * gets the executable, decodes the snapshot against it and passes the assembled inputs to `spawn`
 * or `prepare`. `finished` bypasses those steps. A step that fails returns its own SpawningError
 * alternative and the later steps do not run.
 */
#include <trelvon/log/log.hpp>
#include <trelvon/state_vm_runtimes/factory.hpp>
#include <trelvon/vm_codec_msgpack/runtime.hpp>
#include <trelvon/vm_driver/hooks.hpp>

namespace trelvon::state_vm_runtimes {

std::string SpawningError::debug() const {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Load>) return "Load(" + k.error.debug() + ")";
        if constexpr (std::is_same_v<K, ExecutableProvider>) {
          return "ExecutableProvider(" + k.error.debug() + ")";
        }
        if constexpr (std::is_same_v<K, Deserialization>) {
          return "Deserialization(" + k.error.debug() + ")";
        }
        if constexpr (std::is_same_v<K, Spawn>) return "Spawn(" + k.error.debug() + ")";
      },
      kind);
}

// Gives a message for two failures: a snapshot in a newer format, and a load that failed with
// `SnapshotChunks`. Other decode errors, such as garbled bytes, fall through to nullopt.
std::optional<std::string> SpawningError::unreadable_snapshot() const {
  if (const auto* d = std::get_if<Deserialization>(&kind)) {
    if (d->error.kind() == msgpack::DecodeErrorKind::newer_format) return d->error.message();
  } else if (const auto* l = std::get_if<Load>(&kind)) {
    if (l->error.get<backend_postgres::SnapshotChunks>()) return l->error.message();
  }
  return std::nullopt;
}

namespace {
const log::Logger logger{"trelvon_state_vm_runtimes::factory"};
}  // namespace

tl::expected<SharedSpawned, SpawningError> SpawningFactory::produce(const InstanceId& vm_id) const {
  log::Span produce_span("produce", {{"vm_id", vm_id.debug()}});
  auto stored = backend_.load_for_revive(vm_id);
  if (!stored) return tl::unexpected(SpawningError{SpawningError::Load{std::move(stored.error())}});
  return start(vm_id, std::move(*stored));
}

// An empty `read` means the caller's batch read found no such instance, and becomes the
// Load(NotFound) error.
tl::expected<SharedSpawned, SpawningError> SpawningFactory::revive(
    const InstanceId& vm_id, std::optional<backend_postgres::ReviveData> read) const {
  log::Span produce_span("produce", {{"vm_id", vm_id.debug()}});
  if (!read) {
    return tl::unexpected(SpawningError{SpawningError::Load{
        backend_postgres::Error(backend_postgres::NotFound{"vm runtime snapshot", vm_id.uuid()})}});
  }
  return start(vm_id, std::move(*read));
}

tl::expected<SharedSpawned, SpawningError> SpawningFactory::finished(
    const InstanceId& vm_id) const {
  logger.info("revived instance already has an outcome; parking it without running it",
              {{"vm_id", vm_id.debug()}});
  auto spawned = spawn_finished();
  if (!spawned) return tl::unexpected(SpawningError{SpawningError::Spawn{spawned.error()}});
  return std::move(*spawned);
}

tl::expected<SharedSpawned, SpawningError> SpawningFactory::start(
    const InstanceId& vm_id, backend_postgres::ReviveData stored) const {
  auto executable = executables_->get(stored.executable_id);
  if (!executable) {
    return tl::unexpected(
        SpawningError{SpawningError::ExecutableProvider{std::move(executable.error())}});
  }

  auto runtime = [&] {
    // The local takes the bytes out of `stored`, so they are freed when decoding returns and not
    // held while the driver is set up.
    auto bytes = std::move(stored.snapshot);  // released whatever the outcome
    return vm_codec_msgpack::decode_runtime(codec_, bytes, executable->value()->executable);
  }();
  if (!runtime) {
    return tl::unexpected(
        SpawningError{SpawningError::Deserialization{std::move(runtime.error())}});
  }

  // Made only once the snapshot has decoded, so a failed revival creates no effect handler or
  // settler.
  Effector effector = effectors_(vm_id);
  std::unique_ptr<vm_driver::Hooks> observability;
  if (observability_) {
    // Read through the handle here, before `*executable` is moved into the keep-alive list below.
    const auto& loaded = *executable->value();
    observability = std::make_unique<vm_driver::ObservabilityHooks>(
        vm_id, observability_->emitter, observability_->policy,
        vm_driver::WorkflowLabel{loaded.workflow_name, loaded.workflow_version});
  }
  auto hooks = std::make_unique<vm_driver::HookPair>(
      std::make_unique<vm_driver::Tracing>(),
      std::make_unique<vm_driver::OptionalHooks>(std::move(observability)));

  Spawned::KeepAlive keep_alive;
  // The Spawned owns this cache handle, so the executable stays live in its cache for as long as
  // the Spawned exists.
  keep_alive.push_back(
      std::make_shared<state_vm_executables::ExecutableHandle>(std::move(*executable)));

  // Both spans must be open before the hand-over below, because `spawn` and `prepare` capture the
  // span current at their call for the driver's log lines.
  log::Span drive_span("drive_runtime", {{"key", vm_id.debug()}});
  log::Span spawn_span("spawn");
  // The token given here is a placeholder: `spawn` and `prepare` overwrite it with the one the
  // Spawned cancels.
  vm_driver::Inputs inputs{
      std::move(*runtime),
      std::move(effector.effect_handler),
      std::move(effector.settler),
      std::make_unique<SnapshotAdapter>(vm_id, snapshots_),
      codec_,
      std::move(hooks),
      task_kit::CancellationToken{},
      driver_settings_,
  };
  if (run_on_waiter_) return prepare(std::move(inputs), std::move(keep_alive));
  auto spawned = spawn(*drivers_, std::move(inputs), std::move(keep_alive));
  if (!spawned) return tl::unexpected(SpawningError{SpawningError::Spawn{spawned.error()}});
  return std::move(*spawned);
}

// Keeps the cache entry only for the caller that receives an end which finishes the instance. A
// cancelled driver's entry is marked for discard, and so is the entry of a caller told the end was
// already reported.
Evicted wait_for_end(const VmRuntimeHandle& vm) {
  Evicted end = vm.value()->evicted();
  if (!end.stopped || !ends_instance(*end.stopped)) vm.discard_when_released();
  return end;
}

}  // namespace trelvon::state_vm_runtimes
