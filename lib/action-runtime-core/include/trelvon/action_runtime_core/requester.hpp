// ActionCallRequest: one action call leaving the VM, held in memory only; and the requester
// contract through which requests leave.
//
//   ActionCallRequest<ReadyValue, WithVmId<InstanceId, ActionCallCorrelation>> request{
//       action_ref, std::move(arguments), metadata};
//
// `metadata` is correlation data, opaque to whoever carries the request; the completion of the
// call carries it back. Plain value; moved between threads.
#pragma once

#include <trelvon/action_core/action_ref.hpp>

#include <concepts>

#include <utility>
#include <vector>

namespace trelvon::action_runtime_core {

template <typename Argument, typename Metadata>
struct ActionCallRequest {
  action_core::ActionRef action_ref;
  std::vector<Argument> arguments;  // in call order, matched with action_ref.call_args
  Metadata metadata;

  friend bool operator==(const ActionCallRequest&, const ActionCallRequest&) = default;
};

// A requester hands a request on to the dispatch mechanism: `request_action_call` returns
// `tl::expected<void, E>` with its own error type E; success means the request was handed on
// (for the worker pool: queued for a worker), not that the action ran. Requesters are shared by
// many instances and accept concurrent calls.
template <typename R, typename Argument, typename Metadata>
concept ActionCallRequester = requires(R& r, ActionCallRequest<Argument, Metadata> request) {
  { r.request_action_call(std::move(request)).has_value() } -> std::convertible_to<bool>;
};

}  // namespace trelvon::action_runtime_core
