// The completions registry's types: the buffered item, its key and acknowledgement, and the
// action outcome result blob stored in `action_call_completions.execution_result`.
//
//   auto [registrar, driver] = registry::state<BufferedCompletion, CompletionKey>(ack_tx);
//   Bytes blob = encode_result(codec, result).value();   // 81 a2 "Ok" 81 a5 "Value" ...
//
// Plain values; any thread.
#pragma once

#include <trelvon/action_runtime_core/completions_provider.hpp>
#include <trelvon/backend_postgres/types.hpp>
#include <trelvon/promise_settlement_demand_registry/registry.hpp>
#include <trelvon/vm_codec_msgpack/codec.hpp>
#include <trelvon/vm_value/value.hpp>

#include <cstdint>
#include <string>

namespace trelvon::action_completions_reconciler {

using backend_postgres::CompletionKey;
using ActionCallResult = action_runtime_core::ActionCallResult<vm_value::ReadyValue>;

// A completion found by the poller, waiting in its VM's buffer.
struct BufferedCompletion {
  ActionCallResult outcome;
  std::uint64_t promise_state_id = 0;
};

using Registrar =
    promise_settlement_demand_registry::DemandRegistrar<BufferedCompletion, CompletionKey>;
using PollDriver =
    promise_settlement_demand_registry::PollDriver<BufferedCompletion, CompletionKey>;
using SettlementsHandle =
    promise_settlement_demand_registry::SettlementsHandle<BufferedCompletion, CompletionKey>;
using Ack = promise_settlement_demand_registry::Ack<CompletionKey>;

// The type of the exception that stands for a worker result the engine cannot store.
inline constexpr const char* invalid_result_type = "ActionResultInvalid";

// The outcome recorded for a call whose result could not be converted or stored: an exception
// of type "ActionResultInvalid" whose details are `message`.
ActionCallResult invalid_result(std::string message);

}  // namespace trelvon::action_completions_reconciler
