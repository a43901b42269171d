// ActionCallRequest: one action call leaving the VM, held in memory only.
//
//   ActionCallRequest<ReadyValue, WithVmId<InstanceId, ActionCallCorrelation>> request{
//       action_ref, std::move(arguments), metadata};
//
// `metadata` is correlation data, opaque to whoever carries the request; the completion of the
// call carries it back. Plain value; moved between threads.
#pragma once

#include <trelvon/action_core/action_ref.hpp>

#include <vector>

namespace trelvon::action_runtime_core {

template <typename Argument, typename Metadata>
struct ActionCallRequest {
  action_core::ActionRef action_ref;
  std::vector<Argument> arguments;  // in call order, matched with action_ref.call_args
  Metadata metadata;

  friend bool operator==(const ActionCallRequest&, const ActionCallRequest&) = default;
};

}  // namespace trelvon::action_runtime_core
