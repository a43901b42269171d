// Private: the routing entry the server registers with gRPC.
#pragma once

#include <trelvon/grpc_frame/services.hpp>

#include <grpcpp/generic/async_generic_service.h>

#include <memory>

namespace trelvon::grpc_frame::detail {

// Receives every call whose path no registered typed service (the health service) claims,
// and routes it by its exact method path; unknown paths are answered UNIMPLEMENTED.
class Router final : public grpc::CallbackGenericService {
 public:
  Router(std::shared_ptr<WorkflowService> workflow_service,
         std::shared_ptr<WorkerBridge> worker_bridge);
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

 private:
  std::shared_ptr<WorkflowService> workflow_service_;
  std::shared_ptr<WorkerBridge> worker_bridge_;
};

}  // namespace trelvon::grpc_frame::detail
