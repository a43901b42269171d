#include "action_path.hpp"

#include <trelvon/action_runtime_metadata_compat/with_vm_id_requester.hpp>
#include <trelvon/log/log.hpp>

namespace trelvon::node {

namespace {
const log::Logger logger{"trelvon_node::action_path"};
}

tl::expected<fullset_effect_handler::RecordOutcome, fullset_effect_handler::RequestRecordError>
ClosedRequestRecorder::record(backend_postgres::ActionCallRequestRecord) {
  return tl::unexpected(fullset_effect_handler::RequestRecordError::Closed);
}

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
  return tl::unexpected(fullset_effect_handler::RequestActionCallError{
      Kind::PoolQueue, std::get<worker_core::QueueError>(kind).debug()});
}

void DroppingLockRenewal::track_for_renewal(fullset_effect_handler::HeldLock lock) {
  logger.warn("no lock renewal; lock dropped", {{"vm_id", lock.vm_id.to_string()}});
}

tl::expected<std::vector<vm_driver::PromiseSettlement>, vm_driver::SettleWaitError>
IdleSettler::get_promise_settlements(std::span<const vm_driver::PromiseStateId>,
                                     const task_kit::CancellationToken& token) {
  (void)token.wait();
  return tl::unexpected(vm_driver::SettleWaitError{vm_driver::SettlerCancelled{}});
}

}  // namespace trelvon::node
