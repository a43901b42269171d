#include "action_path.hpp"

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
ClosedActionRequester::request_action_call(const action_core::ActionRef&,
                                           const std::vector<vm_value::ReadyValue>&,
                                           vm_runtime_effect::EffectNumber,
                                           vm_runtime_promise_core::PromiseStateId) {
  return tl::unexpected(fullset_effect_handler::RequestActionCallError{
      fullset_effect_handler::RequestActionCallError::Kind::PoolQueue, "Closed"});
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
