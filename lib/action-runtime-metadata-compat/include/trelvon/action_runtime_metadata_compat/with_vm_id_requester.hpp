// WithVmIdActionCallRequester: a requester for requests correlated by effect and promise that
// puts its instance's id in front of the metadata and hands the request to a shared requester.
//
//   auto shared = std::make_shared<WorkerPoolActionRequester>(...);
//   WithVmIdActionCallRequester<InstanceId, std::shared_ptr<WorkerPoolActionRequester>>
//       per_instance{instance_id, shared};
//   per_instance.request_action_call(request);   // metadata becomes WithVmId{instance_id, c}
//
// It adds no step of its own: the inner requester's result and error are returned unchanged.
// It holds only the id and a handle to the inner requester, so it may be called from any thread
// as far as the inner requester may.
#pragma once

#include <trelvon/action_runtime_core/requester.hpp>
#include <trelvon/action_runtime_metadata/metadata.hpp>

#include <utility>

namespace trelvon::action_runtime_metadata_compat {

using action_runtime_core::ActionCallRequest;
using action_runtime_metadata::ActionCallCorrelation;
using action_runtime_metadata::WithVmId;

template <typename VmId, typename InnerHandle>
class WithVmIdActionCallRequester {
 public:
  WithVmIdActionCallRequester(VmId vm_id, InnerHandle inner)
      : vm_id_(std::move(vm_id)), inner_(std::move(inner)) {}

  template <typename Argument>
  auto request_action_call(ActionCallRequest<Argument, ActionCallCorrelation> request) const {
    return inner_->request_action_call(
        ActionCallRequest<Argument, WithVmId<VmId, ActionCallCorrelation>>{
            std::move(request.action_ref), std::move(request.arguments),
            WithVmId<VmId, ActionCallCorrelation>{vm_id_, request.metadata}});
  }

  [[nodiscard]] const VmId& vm_id() const { return vm_id_; }

 private:
  VmId vm_id_;
  InnerHandle inner_;
};

}  // namespace trelvon::action_runtime_metadata_compat
