// The pieces of one in-memory run, shared by execute.cpp and the unit tests.
#pragma once

#include <trelvon/proto/messages.pb.h>
#include <trelvon/grpc_frame/status.hpp>
#include <trelvon/vm_driver/driver.hpp>

#include <tl/expected.hpp>

#include <variant>

namespace trelvon::transient_execution_worker_stream_bringup::detail {

namespace m = trelvon::messages;

// What the response queue carries: a message to write, or the status that ends the call.
using Response = std::variant<m::WorkflowStreamResponse, grpc_frame::Status>;
// The workflow's outcome: the value its entry function returned, or its unhandled exception.
using Outcome = std::variant<vm_driver::ReadyValue, vm_driver::ReadyException>;

// Decodes one ActionResult into the settlement of the promise its correlation names (16
// metadata bytes at least; more are ignored). Fails, with the debug form of why, on short
// metadata (logged at ERROR) or a payload that is not an ActionOutcome. The settlement's ack
// does nothing.
[[nodiscard]] tl::expected<vm_driver::PromiseSettlement, vm_driver::CauseError>
completion_from_result(const m::ActionResult& result);

// The `outcome` response, or INTERNAL "convert workflow outcome: {}" when the outcome holds a
// pending promise or nests too deeply for the client's protobuf decoder.
[[nodiscard]] Response convert_workflow_outcome_to_stream_response(const Outcome& outcome);

}  // namespace trelvon::transient_execution_worker_stream_bringup::detail
