// The action-call and settlement collaborators of the effect handler in this node.
//
// - `PoolActionRequester`: one instance's requester over the worker pool's shared requester;
//   the call's correlation (effect number, promise) travels with the instance id in front.
//   A conversion failure is `Convert`, a full or closed dispatch queue `PoolQueue`, each with
//   the cause's debug form.
//
// There is no request batcher, lock renewal or settlement poller in this node to hand the
// others to:
// - `ClosedRequestRecorder::record` answers `Closed`, as a closed request batcher does: the
//   effect fails and the instance's driver ends with an effect-handling failure (released,
//   nothing written).
// - `DroppingLockRenewal::track_for_renewal` logs WARN "no lock renewal; lock dropped".
// - `IdleSettler::get_promise_settlements` delivers nothing and returns once its token is
//   cancelled, so an instance that waits holds its pin until it is fenced or stopped.
//
// Threads: any; shared by every instance.
#pragma once

#include <trelvon/action_runtime_worker_pool/worker_pool.hpp>
#include <trelvon/fullset_effect_handler/collaborators.hpp>
#include <trelvon/ids/ids.hpp>
#include <trelvon/vm_driver/driver.hpp>

#include <memory>

namespace trelvon::node {

class ClosedRequestRecorder final : public fullset_effect_handler::RequestRecorder {
 public:
  [[nodiscard]] tl::expected<fullset_effect_handler::RecordOutcome,
                             fullset_effect_handler::RequestRecordError>
  record(backend_postgres::ActionCallRequestRecord record) override;
};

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

class DroppingLockRenewal final : public fullset_effect_handler::LockRenewal {
 public:
  void track_for_renewal(fullset_effect_handler::HeldLock lock) override;
};

class IdleSettler final : public vm_driver::PromiseSettler {
 public:
  [[nodiscard]] tl::expected<std::vector<vm_driver::PromiseSettlement>, vm_driver::SettleWaitError>
  get_promise_settlements(std::span<const vm_driver::PromiseStateId> waiting,
                          const task_kit::CancellationToken& token) override;
};

}  // namespace trelvon::node
