// Forward declarations of the generated message classes, for headers that only name them.
// Code that builds, reads or encodes a message includes its generated header instead:
//   #include <trelvon/proto/messages.pb.h>       // trelvon::messages
//   #include <trelvon/proto/python_value.pb.h>   // trelvon::python_value
//   #include <trelvon/proto/ast.pb.h>            // trelvon::ast
#pragma once

namespace trelvon::messages {
class WorkflowRegistration;
class RegisterWorkflowRequest;
class RegisterWorkflowResponse;
class RegisterWorkflowBatchRequest;
class RegisterWorkflowBatchResponse;
class WaitForInstanceRequest;
class WaitForInstanceResponse;
class WorkflowStreamRequest;
class WorkflowStreamResponse;
class WorkflowStreamOutcome;
class ScheduleDefinition;
class RegisterScheduleRequest;
class RegisterScheduleResponse;
class UpdateScheduleStatusRequest;
class DeleteScheduleRequest;
class ListSchedulesRequest;
class ListSchedulesResponse;
class ScheduleInfo;
class ActionDispatch;
class ActionResult;
class Envelope;
class WorkerHello;
class Ack;
}  // namespace trelvon::messages

namespace trelvon::python_value {
class Value;
class WorkflowArguments;
class ActionArguments;
class ActionOutcome;
class WorkflowOutcome;
}  // namespace trelvon::python_value

namespace trelvon::ast {
class Program;
}  // namespace trelvon::ast
