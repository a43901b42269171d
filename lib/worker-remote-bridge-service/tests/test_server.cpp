// A node's worker bridge for the live handshake tests (bridge_test.py): serves the bridge on a
// free loopback port with the handshake timeout given in milliseconds as the first argument,
// reserves one worker id and prints "PORT <port> ID <id>". When a worker attaches under that
// id it prints "ATTACHED", closes the worker's queues (which ends the call with OK) and exits.
#include <trelvon/grpc_frame/server.hpp>
#include <trelvon/worker_remote_bridge_service/service.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>

using namespace trelvon;

int main(int argc, char** argv) {
  const long handshake_ms = argc > 1 ? std::atol(argv[1]) : 15000;
  auto registry = std::make_shared<worker_remote_bridge_service::Registry>();
  auto service = worker_remote_bridge_service::WorkerBridgeService::create(
      registry, {.handshake_timeout = std::chrono::milliseconds(handshake_ms)});
  auto server = grpc_frame::GrpcServer::start(
      {.address = "127.0.0.1:0", .workflow_service = nullptr, .worker_bridge = service});
  if (!server) {
    std::printf("error %s\n", server.error().message().c_str());
    return 1;
  }
  auto reservation = worker_remote_bridge_service::Registry::reserve(registry);
  std::printf("PORT %d ID %llu\n", (*server)->port(),
              static_cast<unsigned long long>(reservation.id().to_u64()));
  std::fflush(stdout);
  task_kit::CancellationToken never;
  auto channels = std::move(reservation).wait(never);
  if (channels) {
    std::printf("ATTACHED\n");
    std::fflush(stdout);
  }
  channels = tl::unexpected(worker_reservation::WaitError{});  // drop the worker's queues
  (*server)->shutdown(std::chrono::seconds(5));
  service->shutdown();
  return 0;
}
