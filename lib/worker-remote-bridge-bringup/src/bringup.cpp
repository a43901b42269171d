/*
 * Starts the worker bridge's gRPC server and hands its shutdown to a spawned task. start creates
 * the registry and the service, binds the listener, and only then spawns the task, which sleeps
 * until the stop token is cancelled. The server and the service are shared with that task, which
 * keeps them alive after start has returned.
 */
#include <trelvon/grpc_frame/server.hpp>
#include <trelvon/log/log.hpp>
#include <trelvon/worker_remote_bridge_bringup/bringup.hpp>

#include <fmt/format.h>

namespace trelvon::worker_remote_bridge_bringup {

namespace {
const log::Logger logger{"trelvon_worker_remote_bridge_bringup"};

// "[::1]:24118" gives "::1" and "localhost:80" gives "localhost". An address with an unclosed
// bracket or without a colon comes back whole.
std::string_view host_part(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    return close == std::string_view::npos ? address : address.substr(1, close - 1);
  }
  auto colon = address.rfind(':');
  return colon == std::string_view::npos ? address : address.substr(0, colon);
}
}  // namespace

// Compares text only and resolves no names. The wildcard "[::]" gives "::", which does not count
// as loopback.
bool is_loopback_address(std::string_view address) {
  const auto host = host_part(address);
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

tl::expected<Bridge, StartError> start(std::optional<std::string> listen_address,
                                       managed_spawner::Spawn& spawner,
                                       const task_kit::CancellationToken& stop, Options options) {
  const std::string address = listen_address.value_or("127.0.0.1:0");
  if (!is_loopback_address(address)) {
    logger.warn(
        "worker bridge address is not a loopback address; worker traffic is neither "
        "authenticated nor encrypted",
        {{"addr", address}});
  }
  auto registry = std::make_shared<Registry>();
  auto service = worker_remote_bridge_service::WorkerBridgeService::create(
      registry, {.handshake_timeout = options.handshake_timeout});
  auto server = grpc_frame::GrpcServer::start(
      {.address = address, .workflow_service = nullptr, .worker_bridge = service});
  if (!server) {
    const auto& e = server.error();
    return tl::unexpected(
        StartError{StartError::Kind::Bind,
                   e.cause.empty() ? e.message() : fmt::format("{}: {}", e.message(), e.cause)});
  }
  const auto colon = address.rfind(':');
  const std::string bound = fmt::format("{}:{}", address.substr(0, colon), (*server)->port());
  logger.info("worker bridge server starting", {{"addr", bound}});
  std::shared_ptr<grpc_frame::GrpcServer> shared_server = std::move(*server);
  auto spawned = spawner.spawn("worker bridge server",
                               [stop, shared_server, service, grace = options.shutdown_grace] {
                                 stop.wait();
                                 // The calls end as the pool stops its workers, or as the node
                                 // sees a worker's process gone (see the service). Then the
                                 // server stops at once: a graceful stop would wait for the
                                 // client's side of each connection, which a process a worker
                                 // started may hold open long after the worker's exit.
                                 service->refuse_new_calls();
                                 (void)service->wait_calls_ended(grace);
                                 // The server goes first, so no call can arrive while the service
                                 // then waits for its threads.
                                 shared_server->shutdown(std::chrono::milliseconds(0));
                                 service->shutdown();
                               });
  // Without the task nobody would react to stop, so the server that is already listening is taken
  // down here, in the same order.
  if (!spawned) {
    shared_server->shutdown(std::chrono::milliseconds(0));
    service->shutdown();
    return tl::unexpected(StartError{StartError::Kind::Spawn, spawned.error().message()});
  }
  return Bridge{bound, registry};
}

}  // namespace trelvon::worker_remote_bridge_bringup
