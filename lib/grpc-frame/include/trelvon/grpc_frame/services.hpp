// The implementation interfaces of the two gRPC services. The frame routes each call by its
// exact method path to one operation; the implementation answers through the call object
// (call.hpp). Operations are called on gRPC's callback threads, for any number of calls at
// once, and must return without blocking (hand the call to a queue or another thread).
#pragma once

#include <trelvon/grpc_frame/call.hpp>
#include <trelvon/proto/fwd.hpp>

#include <string_view>

namespace trelvon::grpc_frame {

namespace m = trelvon::messages;

// trelvon.messages.WorkflowService, served by trelvon-bridge.
class WorkflowService {
 public:
  static constexpr std::string_view service_name = "trelvon.messages.WorkflowService";

  virtual ~WorkflowService() = default;
  virtual void register_workflow(
      UnaryCall<m::RegisterWorkflowRequest, m::RegisterWorkflowResponse> call) = 0;
  virtual void register_workflow_batch(
      UnaryCall<m::RegisterWorkflowBatchRequest, m::RegisterWorkflowBatchResponse> call) = 0;
  virtual void wait_for_instance(
      UnaryCall<m::WaitForInstanceRequest, m::WaitForInstanceResponse> call) = 0;
  virtual void execute_workflow(
      BidiStreamPtr<m::WorkflowStreamRequest, m::WorkflowStreamResponse> stream) = 0;
  virtual void register_schedule(
      UnaryCall<m::RegisterScheduleRequest, m::RegisterScheduleResponse> call) = 0;
  virtual void update_schedule_status(UnaryCall<m::UpdateScheduleStatusRequest, Empty> call) = 0;
  virtual void delete_schedule(UnaryCall<m::DeleteScheduleRequest, Empty> call) = 0;
  virtual void list_schedules(
      UnaryCall<m::ListSchedulesRequest, m::ListSchedulesResponse> call) = 0;
};

// trelvon.messages.WorkerBridge, served by trelvon-node.
class WorkerBridge {
 public:
  static constexpr std::string_view service_name = "trelvon.messages.WorkerBridge";

  virtual ~WorkerBridge() = default;
  virtual void attach(BidiStreamPtr<m::Envelope, m::Envelope> stream) = 0;
};

// Stand-ins for a program that has no implementation of a service: every operation answers
// UNIMPLEMENTED "{operation} is not implemented".
class StubWorkflowService final : public WorkflowService {
 public:
  void register_workflow(
      UnaryCall<m::RegisterWorkflowRequest, m::RegisterWorkflowResponse> call) override;
  void register_workflow_batch(
      UnaryCall<m::RegisterWorkflowBatchRequest, m::RegisterWorkflowBatchResponse> call) override;
  void wait_for_instance(
      UnaryCall<m::WaitForInstanceRequest, m::WaitForInstanceResponse> call) override;
  void execute_workflow(
      BidiStreamPtr<m::WorkflowStreamRequest, m::WorkflowStreamResponse> stream) override;
  void register_schedule(
      UnaryCall<m::RegisterScheduleRequest, m::RegisterScheduleResponse> call) override;
  void update_schedule_status(UnaryCall<m::UpdateScheduleStatusRequest, Empty> call) override;
  void delete_schedule(UnaryCall<m::DeleteScheduleRequest, Empty> call) override;
  void list_schedules(UnaryCall<m::ListSchedulesRequest, m::ListSchedulesResponse> call) override;
};

class StubWorkerBridge final : public WorkerBridge {
 public:
  void attach(BidiStreamPtr<m::Envelope, m::Envelope> stream) override;
};

}  // namespace trelvon::grpc_frame
