/*
 * Answers both services' RPCs with UNIMPLEMENTED, so a server can register a service before it has
 * real handlers. Unary methods end through the call's fail and streaming ones through the stream's
 * finish, both with a status built by one shared helper. Nothing is kept between calls, and
 * requests are not looked at.
 */
#include <trelvon/grpc_frame/services.hpp>

#include <string>

namespace trelvon::grpc_frame {

namespace {
// The name is copied into a std::string because a string_view cannot be joined to a literal with
// +; "attach" gives the message "attach is not implemented".
Status not_implemented(std::string_view operation) {
  return {StatusCode::unimplemented, std::string(operation) + " is not implemented"};
}
}  // namespace

void StubWorkflowService::register_workflow(
    UnaryCall<m::RegisterWorkflowRequest, m::RegisterWorkflowResponse> call) {
  call.fail(not_implemented("register_workflow"));
}
void StubWorkflowService::register_workflow_batch(
    UnaryCall<m::RegisterWorkflowBatchRequest, m::RegisterWorkflowBatchResponse> call) {
  call.fail(not_implemented("register_workflow_batch"));
}
void StubWorkflowService::wait_for_instance(
    UnaryCall<m::WaitForInstanceRequest, m::WaitForInstanceResponse> call) {
  call.fail(not_implemented("wait_for_instance"));
}
void StubWorkflowService::execute_workflow(
    BidiStreamPtr<m::WorkflowStreamRequest, m::WorkflowStreamResponse> stream) {
  // Finishes without a read or write, so the client gets the status and no messages.
  stream->finish(not_implemented("execute_workflow"));
}
void StubWorkflowService::register_schedule(
    UnaryCall<m::RegisterScheduleRequest, m::RegisterScheduleResponse> call) {
  call.fail(not_implemented("register_schedule"));
}
void StubWorkflowService::update_schedule_status(
    UnaryCall<m::UpdateScheduleStatusRequest, Empty> call) {
  call.fail(not_implemented("update_schedule_status"));
}
void StubWorkflowService::delete_schedule(UnaryCall<m::DeleteScheduleRequest, Empty> call) {
  call.fail(not_implemented("delete_schedule"));
}
void StubWorkflowService::list_schedules(
    UnaryCall<m::ListSchedulesRequest, m::ListSchedulesResponse> call) {
  call.fail(not_implemented("list_schedules"));
}

void StubWorkerBridge::attach(BidiStreamPtr<m::Envelope, m::Envelope> stream) {
  stream->finish(not_implemented("attach"));
}

}  // namespace trelvon::grpc_frame
