#include "action_path.hpp"

#include <trelvon/action_runtime_metadata_compat/with_vm_id_requester.hpp>
#include <trelvon/vm_interpreter_extcallset/interpreter.hpp>

namespace trelvon::node {

tl::expected<void, fullset_effect_handler::RequestActionCallError>
PoolActionRequester::request_action_call(const action_core::ActionRef& action_ref,
                                         const std::vector<vm_value::ReadyValue>& arguments,
                                         vm_runtime_effect::EffectNumber effect_number,
                                         vm_runtime_promise_core::PromiseStateId promise_state_id) {
  using Kind = fullset_effect_handler::RequestActionCallError::Kind;
  action_runtime_metadata_compat::WithVmIdActionCallRequester per_instance{vm_id_, pool_};
  auto queued = per_instance.request_action_call(
      action_runtime_core::ActionCallRequest<vm_value::ReadyValue,
                                             action_runtime_metadata::ActionCallCorrelation>{
          action_ref, arguments,
          action_runtime_metadata::ActionCallCorrelation{effect_number.value,
                                                         promise_state_id.value}});
  if (queued) return {};
  const auto& kind = queued.error().kind;
  if (const auto* pending = std::get_if<vm_value_convert_core::PendingPromiseError>(&kind)) {
    return tl::unexpected(
        fullset_effect_handler::RequestActionCallError{Kind::Convert, pending->debug()});
  }
  const auto& queue = std::get<worker_core::QueueError>(kind);
  return tl::unexpected(fullset_effect_handler::RequestActionCallError{
      Kind::PoolQueue, queue.debug(), queue.kind == worker_core::QueueError::Kind::Full});
}

tl::expected<fullset_effect_handler::RecordOutcome, fullset_effect_handler::RequestRecordError>
BatcherRequestRecorder::record(backend_postgres::ActionCallRequestRecord record) {
  namespace rb = action_effect_reconciler::request_batcher;
  using fullset_effect_handler::RequestRecordError;
  auto reply = submit_(std::move(record));
  if (!reply) {
    return tl::unexpected(reply.error() == rb::RecordError::Rejected
                              ? RequestRecordError::DivergentPayload
                              : RequestRecordError::Closed);
  }
  if (const auto* recorded = std::get_if<rb::Recorded>(&*reply)) {
    return fullset_effect_handler::Recorded{recorded->issued_at};
  }
  return fullset_effect_handler::Replayed{};
}

void QueueLockRenewal::track_for_renewal(fullset_effect_handler::HeldLock lock) {
  action_effect_reconciler::issuance::track_for_renewal(
      locks_, action_effect_reconciler::HeldLock{lock.vm_id, lock.promise_state_id, lock.instant});
}

void DispatchNoting::track_for_renewal(fullset_effect_handler::HeldLock lock) {
  promises_->dispatched.insert(lock.promise_state_id);
  inner_->track_for_renewal(lock);
}

namespace {
class SettlementAck final : public vm_driver::PromiseSettlementAck {
 public:
  explicit SettlementAck(extcall_reconciler::Ack ack) : ack_(std::move(ack)) {}
  void acknowledge() override {
    if (ack_) extcall_reconciler::acknowledge(std::move(*ack_));
    ack_.reset();
  }

 private:
  std::optional<extcall_reconciler::Ack> ack_;
};
}  // namespace

tl::expected<vm_driver::EffectHandled, vm_driver::CauseError> ActionCallNoting::handle_effect(
    vm_driver::EmittedEffect effect) {
  if (const auto* ext = std::get_if<vm_interpreter_extcallset::Effect>(&effect.effect)) {
    if (const auto* call = std::get_if<vm_interpreter_extcallset::ActionCallEffect>(ext)) {
      promises_->ids.insert(call->promise_state_id.value);
    }
  }
  return inner_->handle_effect(std::move(effect));
}

tl::expected<std::vector<vm_driver::PromiseSettlement>, vm_driver::SettleWaitError>
DurableSettler::get_promise_settlements(std::span<const vm_driver::PromiseStateId> waiting,
                                        const task_kit::CancellationToken& token) {
  std::vector<std::uint64_t> ids;
  std::vector<std::uint64_t> maybe_sleeping;
  std::vector<std::uint64_t> dispatched;
  ids.reserve(waiting.size());
  for (const auto& w : waiting) {
    ids.push_back(w.value);
    if (action_calls_->ids.count(w.value) == 0) maybe_sleeping.push_back(w.value);
    if (action_calls_->dispatched.count(w.value) != 0) dispatched.push_back(w.value);
  }
  // Settled calls are forgotten: the sets hold no more than the instance awaits.
  const auto forget_settled = [&](std::unordered_set<std::uint64_t>& set, std::size_t awaited) {
    if (set.size() <= awaited) return;
    std::unordered_set<std::uint64_t> still;
    for (std::uint64_t id : ids) {
      if (set.count(id) != 0) still.insert(id);
    }
    set = std::move(still);
  };
  forget_settled(action_calls_->ids, ids.size() - maybe_sleeping.size());
  forget_settled(action_calls_->dispatched, dispatched.size());
  auto got = settler_.get_promise_settlements(ids, maybe_sleeping, dispatched, token);
  if (!got) {
    if (got.error() == extcall_reconciler::GetPromiseSettlementsError::cancelled) {
      return tl::unexpected(vm_driver::SettleWaitError{vm_driver::SettlerCancelled{}});
    }
    return tl::unexpected(
        vm_driver::SettleWaitError{vm_driver::CauseError{extcall_reconciler::debug(got.error())}});
  }
  std::vector<vm_driver::PromiseSettlement> out;
  out.reserve(got->size());
  for (auto& s : *got) {
    tl::expected<vm_value::ReadyValue, vm_driver::ReadyException> result;
    if (auto* value = std::get_if<vm_value::ReadyValue>(&s.settlement)) {
      result = std::move(*value);
    } else {
      result = tl::unexpected(std::move(std::get<extcall_reconciler::Exception>(s.settlement)));
    }
    out.push_back(vm_driver::PromiseSettlement{vm_driver::PromiseStateId{s.promise_state_id},
                                               std::move(result),
                                               std::make_unique<SettlementAck>(std::move(s.ack))});
  }
  return out;
}

}  // namespace trelvon::node
