// decode<T> for every message that is the root of a decode in this system.
#include <trelvon/proto/decode_message.hpp>

#include <trelvon/proto/ast.pb.h>
#include <trelvon/proto/messages.pb.h>
#include <trelvon/proto/python_value.pb.h>

namespace trelvon::proto {

template <typename T>
tl::expected<T, DecodeError> decode(std::string_view bytes) {
  T message;
  if (auto r = decode_into(bytes, message); !r) return tl::unexpected(std::move(r).error());
  return message;
}

#define TRELVON_DECODE_ROOT(T) template tl::expected<T, DecodeError> decode<T>(std::string_view)

// Syntax tree (the `ir` of a registration).
TRELVON_DECODE_ROOT(ast::Program);
// Values.
TRELVON_DECODE_ROOT(python_value::ActionOutcome);
TRELVON_DECODE_ROOT(python_value::WorkflowArguments);
// Workflow service requests and the messages decoded on their own.
TRELVON_DECODE_ROOT(messages::RegisterWorkflowRequest);
TRELVON_DECODE_ROOT(messages::RegisterWorkflowBatchRequest);
TRELVON_DECODE_ROOT(messages::WaitForInstanceRequest);
TRELVON_DECODE_ROOT(messages::WorkflowStreamRequest);
TRELVON_DECODE_ROOT(messages::RegisterScheduleRequest);
TRELVON_DECODE_ROOT(messages::UpdateScheduleStatusRequest);
TRELVON_DECODE_ROOT(messages::DeleteScheduleRequest);
TRELVON_DECODE_ROOT(messages::ListSchedulesRequest);
TRELVON_DECODE_ROOT(messages::WorkflowRegistration);
TRELVON_DECODE_ROOT(messages::ScheduleDefinition);
TRELVON_DECODE_ROOT(messages::ActionResult);
// Worker bridge stream.
TRELVON_DECODE_ROOT(messages::Envelope);
TRELVON_DECODE_ROOT(messages::WorkerHello);
TRELVON_DECODE_ROOT(messages::Ack);
TRELVON_DECODE_ROOT(messages::CallLimitRequest);

#undef TRELVON_DECODE_ROOT

}  // namespace trelvon::proto
