// The gRPC server of a program: one listener serving WorkflowService and/or WorkerBridge
// through the frame, and optionally the standard health service.
//
//   auto server = GrpcServer::start({.address = "127.0.0.1:24117",
//                                    .workflow_service = std::make_shared<BridgeService>(),
//                                    .health_service = true});
//   if (!server) return error(server.error());
//   ...
//   (*server)->shutdown(std::chrono::seconds(5));
//
// Every message is limited to 26214400 bytes in each direction; messages travel uncompressed
// only (gzip and deflate are refused). Calls to paths that name no method are answered
// UNIMPLEMENTED. A port that is taken is an error (no SO_REUSEPORT sharing).
//
// Lifecycle: `start` binds and starts serving; `shutdown` stops accepting calls, lets calls
// in flight run until the grace period ends, then cancels the rest (the frame finishes them)
// and returns when every call is over. The destructor shuts down with no grace period.
// `start` and `shutdown` are called from one owning thread; `port` from any.
#pragma once

#include <trelvon/grpc_frame/grpc_log.hpp>
#include <trelvon/grpc_frame/services.hpp>
#include <trelvon/proto/message_limit.hpp>

#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace trelvon::grpc_frame {

// The decode limit (request messages) and the encode limit (response messages), in bytes.
inline constexpr std::size_t max_message_bytes = proto::max_message_bytes;

struct ServerOptions {
  // host:port; port 0 picks a free port (see GrpcServer::port).
  std::string address;
  std::shared_ptr<WorkflowService> workflow_service;  // served when set
  std::shared_ptr<WorkerBridge> worker_bridge;        // served when set
  // The standard grpc.health.v1.Health service; it reports the workflow service SERVING when
  // that is served.
  bool health_service = false;
  // Server pings: every `keepalive_time` on each connection, with calls in progress or none, and
  // with no data in between; a connection whose client has not answered a ping within
  // `keepalive_timeout` is closed, which ends every call on it (a client that vanished without
  // closing its connection). Zero leaves gRPC's defaults (a ping every two hours).
  std::chrono::milliseconds keepalive_time{0};
  std::chrono::milliseconds keepalive_timeout{0};
  // Client pings: one per this interval with no data in between is accepted (a client that
  // pings to find a silent path while its calls wait); more often, and after two more the
  // connection is closed. Zero leaves gRPC's default (one per five minutes).
  std::chrono::milliseconds min_client_ping_interval{0};
};

struct ServeError {
  std::string address;
  // Why the address could not be bound, as the system says it ("Address already in use"),
  // found by binding it once more after gRPC refused it; empty when that bind succeeds.
  std::string cause;
  // "unable to serve gRPC on {address}"
  std::string message() const;
  // The cause, when there is one.
  std::vector<std::string> causes() const;
  std::string debug() const;  // "Bind { address: \"...\", cause: \"...\" }"
};

class GrpcServer {
 public:
  [[nodiscard]] static tl::expected<std::unique_ptr<GrpcServer>, ServeError> start(
      ServerOptions options);

  GrpcServer(const GrpcServer&) = delete;
  GrpcServer& operator=(const GrpcServer&) = delete;
  ~GrpcServer();

  // The bound port.
  int port() const;

  void shutdown(std::chrono::milliseconds grace);

  struct Impl;

 private:
  explicit GrpcServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace trelvon::grpc_frame
