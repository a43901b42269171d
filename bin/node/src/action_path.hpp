// The action-call and settlement collaborators of each instance's effect handler and driver,
// over the node's shared components.
//
// - `PoolActionRequester`: one instance's requester over the worker pool's shared requester;
//   the call's correlation (effect number, promise) travels with the instance id in front. A
//   conversion failure is `Convert`, a full or closed dispatch queue `PoolQueue`, each with the
//   cause's debug form; a full one says so (`queue_full()`), so the handler waits for room.
// - `BatcherRequestRecorder`: records through the request batcher and waits for the batch:
//   `Recorded` with the batch's instant, `Replayed`; a rejected record is `DivergentPayload`,
//   a gone batcher `Closed`, a record of an instance fenced meanwhile `Fenced`.
// - `QueueLockRenewal`: hands the lock to the renewal loop's queue (a gone loop is logged by
//   `issuance::track_for_renewal`).
// - `DurableSettler`: the instance's settlements from recorded completions and due sleeps; a
//   cancelled wait is `SettlerCancelled`, a gone poller a `CauseError` with its debug form. Each
//   settlement's ack releases its durable record through the source's acker.
// - `ActionCallNoting`: hands each effect on to the instance's effect handler and notes the
//   promises of its action calls in the `ActionCallPromises` it shares with the instance's
//   `DurableSettler`, which asks the sleeps poller only about the other waiting promises (those
//   of sleeps, and any the instance was revived with, whose kind the node has not seen). It also
//   notes each sleep with its wake as this node's clock estimates it.
// - Dormant instances: when every waiting promise is a sleep that wakes later than the park
//   threshold, the `DurableSettler` answers `SettlerDormant` with the earliest wake instead of
//   waiting, and the driver stops with its snapshot stored; the drive then hands the pin back
//   to wake at that instant. The wakes it decides on are the database's (`sleep_wakes`, one
//   statement): an estimate only rules parking out (a replayed sleep keeps its first, earlier
//   wake, so an estimate is never early). Waiting promises of unknown kind (an instance revived
//   while waiting) are first waited for up to the threshold, so that an instance claimed at its
//   wake settles without the statement; those the database holds no sleep for are action calls.
//   An action call waiting, or a failed look-up, keeps the instance on its VM.
// - `DispatchNoting`: the instance's lock renewal; notes each call the handler recorded as new
//   (it hands the row's lock to the renewal loop as soon as it is recorded, before the
//   dispatch) in the same `ActionCallPromises`, and hands the lock on. The completions of those
//   calls reach the instance from the node's completions writer as they are recorded, so the
//   `DurableSettler` does not ask the completions poller about them; one recorded by anyone
//   else (another node, a writer whose insert lost the first-write race) is found by the
//   poller's full pass, which comes within its `repoll` whether or not it was signalled.
//
// Threads: requester, recorder and renewal may be called from any thread; a settler belongs to
// its instance's driver thread.
#pragma once

#include <trelvon/action_effect_reconciler/renewal.hpp>
#include <trelvon/action_effect_reconciler/request_batcher.hpp>
#include <trelvon/action_runtime_worker_pool/worker_pool.hpp>
#include <trelvon/backend_postgres/backend.hpp>
#include <trelvon/extcall_reconciler/promise_settler.hpp>
#include <trelvon/fullset_effect_handler/collaborators.hpp>
#include <trelvon/ids/ids.hpp>
#include <trelvon/vm_driver/driver.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace trelvon::node {

// The request key (instance, promise) a worker-pool dispatch carries in its metadata; nothing
// when the metadata does not decode.
[[nodiscard]] std::optional<backend_postgres::ActionCallRequestKey> request_key_of(
    const worker_remote_pool::Dispatch& dispatch);

class PoolActionRequester final : public fullset_effect_handler::ActionRequester {
 public:
  PoolActionRequester(ids::InstanceId vm_id,
                      std::shared_ptr<action_runtime_worker_pool::WorkerPoolActionRequester> pool)
      : vm_id_(vm_id), pool_(std::move(pool)) {}

  [[nodiscard]] tl::expected<void, fullset_effect_handler::RequestActionCallError>
  request_action_call(const action_core::ActionRef& action_ref,
                      const std::vector<vm_value::ReadyValue>& arguments,
                      vm_runtime_effect::EffectNumber effect_number,
                      vm_runtime_promise_core::PromiseStateId promise_state_id) override;

 private:
  ids::InstanceId vm_id_;
  std::shared_ptr<action_runtime_worker_pool::WorkerPoolActionRequester> pool_;
};

class BatcherRequestRecorder final : public fullset_effect_handler::RequestRecorder {
 public:
  // Without `submit_all`, several records are submitted one after the other.
  explicit BatcherRequestRecorder(
      action_effect_reconciler::request_batcher::Submit submit,
      action_effect_reconciler::request_batcher::SubmitAll submit_all = nullptr)
      : submit_(std::move(submit)), submit_all_(std::move(submit_all)) {}

  [[nodiscard]] tl::expected<fullset_effect_handler::RecordOutcome,
                             fullset_effect_handler::RequestRecordError>
  record(backend_postgres::ActionCallRequestRecord record) override;
  [[nodiscard]] std::vector<tl::expected<fullset_effect_handler::RecordOutcome,
                                         fullset_effect_handler::RequestRecordError>>
  record_all(std::vector<backend_postgres::ActionCallRequestRecord> records) override;

 private:
  action_effect_reconciler::request_batcher::Submit submit_;
  action_effect_reconciler::request_batcher::SubmitAll submit_all_;
};

class QueueLockRenewal final : public fullset_effect_handler::LockRenewal {
 public:
  explicit QueueLockRenewal(task_kit::Sender<action_effect_reconciler::HeldLock> locks)
      : locks_(std::move(locks)) {}
  void track_for_renewal(fullset_effect_handler::HeldLock lock) override;

 private:
  task_kit::Sender<action_effect_reconciler::HeldLock> locks_;
};

// The promises of one instance that action calls emitted since it was revived, and those of
// them whose call its handler recorded itself (a replayed call, one recorded before, is not).
// Used only on the instance's driver thread (effects and settlement waits take turns there).
struct ActionCallPromises {
  std::unordered_set<std::uint64_t> ids;
  std::unordered_set<std::uint64_t> dispatched;
  // The instance's sleeps since its revival and when each wakes (UTC, this node's clock): as
  // estimated when emitted, or as the database holds it once looked up.
  std::unordered_map<std::uint64_t, timestamp::UtcMicros> sleeps;
};

class DispatchNoting final : public fullset_effect_handler::LockRenewal {
 public:
  DispatchNoting(std::shared_ptr<fullset_effect_handler::LockRenewal> inner,
                 std::shared_ptr<ActionCallPromises> promises)
      : inner_(std::move(inner)), promises_(std::move(promises)) {}
  void track_for_renewal(fullset_effect_handler::HeldLock lock) override;

 private:
  std::shared_ptr<fullset_effect_handler::LockRenewal> inner_;
  std::shared_ptr<ActionCallPromises> promises_;
};

class ActionCallNoting final : public vm_driver::EffectHandler {
 public:
  ActionCallNoting(std::unique_ptr<vm_driver::EffectHandler> inner,
                   std::shared_ptr<ActionCallPromises> promises)
      : inner_(std::move(inner)), promises_(std::move(promises)) {}

  [[nodiscard]] tl::expected<vm_driver::EffectHandled, vm_driver::CauseError> handle_effect(
      vm_driver::EmittedEffect effect) override;
  [[nodiscard]] std::vector<vm_driver::EffectResult> handle_effects(
      std::vector<vm_driver::EmittedEffect> effects) override;

 private:
  void note(const vm_driver::EmittedEffect& effect);
  std::unique_ptr<vm_driver::EffectHandler> inner_;
  std::shared_ptr<ActionCallPromises> promises_;
};

// When an instance that waits only on sleeps is put to sleep (see the banner).
struct Dormancy {
  ids::InstanceId vm_id;
  backend_postgres::PostgresBackend backend;
  task_kit::Duration threshold;
};

class DurableSettler final : public vm_driver::PromiseSettler {
 public:
  // Without `dormancy` the settler always waits.
  DurableSettler(extcall_reconciler::PromiseSettler settler,
                 std::shared_ptr<ActionCallPromises> action_calls,
                 std::optional<Dormancy> dormancy = std::nullopt)
      : settler_(std::move(settler)),
        action_calls_(std::move(action_calls)),
        dormancy_(std::move(dormancy)) {}

  [[nodiscard]] tl::expected<std::vector<vm_driver::PromiseSettlement>, vm_driver::SettleWaitError>
  get_promise_settlements(std::span<const vm_driver::PromiseStateId> waiting,
                          const task_kit::CancellationToken& token,
                          task_kit::Deadline deadline = task_kit::Deadline::never()) override;

 private:
  // How the waiting promises stand for dormancy.
  enum class Plan : std::uint8_t { hold, unknown, far };
  [[nodiscard]] Plan plan(std::span<const std::uint64_t> ids, timestamp::UtcMicros& earliest) const;
  // Reads the wakes of `ids` from the database; those without a sleep are action calls.
  [[nodiscard]] bool look_up(std::span<const std::uint64_t> ids);

  extcall_reconciler::PromiseSettler settler_;
  std::shared_ptr<ActionCallPromises> action_calls_;
  std::optional<Dormancy> dormancy_;
};

}  // namespace trelvon::node
