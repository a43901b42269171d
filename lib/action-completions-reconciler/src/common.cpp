/*
 * Turns a plain message into an ordinary exception outcome, so a failed conversion still yields a
 * result to record.
 */
#include <trelvon/action_completions_reconciler/common.hpp>

namespace trelvon::action_completions_reconciler {

ActionCallResult invalid_result(std::string message) {
  using vm_value::ReadyValue;
  // Holds an `ActionCallOutcome`, not the `ActionCallLossError` that the poller uses for
  // undecodable rows.
  return ActionCallResult{action_runtime_core::ActionCallOutcome<ReadyValue>{
      vm_runtime_exception::Exception<ReadyValue>{invalid_result_type,
                                                  ReadyValue::from_string(std::move(message))}}};
}

}  // namespace trelvon::action_completions_reconciler
