// A node's worker bridge for the live tests (bridge_test.py): serves the bridge on a free
// loopback port with the handshake timeout given in milliseconds as the first argument,
// reserves one worker id and prints "PORT <port> ID <id>". When a worker attaches under that
// id it prints "ATTACHED", then, as the second argument says:
// - "receive:N": waits until the from-worker queue is full, prints "FULL <queued>", takes N
//   envelopes and prints "RECEIVED" with their delivery ids;
// - "send:N": queues N envelopes to the worker (delivery ids 1 to N).
// It closes the worker's queues (which ends the call with OK once queued envelopes went out) and
// exits.
#include <trelvon/grpc_frame/server.hpp>
#include <trelvon/worker_remote_bridge_service/service.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

using namespace trelvon;

int main(int argc, char** argv) {
  const long handshake_ms = argc > 1 ? std::atol(argv[1]) : 15000;
  const std::string mode = argc > 2 ? argv[2] : "";
  const auto count_of = [&](std::string_view prefix) -> long {
    return mode.starts_with(prefix) ? std::atol(mode.c_str() + prefix.size()) : 0;
  };
  const long expected = count_of("receive:");
  const long to_send = count_of("send:");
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
    if (expected > 0) {
      auto& from_worker = channels->from_worker;
      // Nothing is taken until the worker has filled the queue: what it sends beyond must wait.
      for (int i = 0; i < 30000 && from_worker.len() < worker_message_protocol::channel_capacity;
           ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::printf("FULL %zu\n", from_worker.len());
      std::string ids;
      for (long i = 0; i < expected; ++i) {
        auto envelope = from_worker.recv(never);
        if (!envelope) break;
        ids += (i == 0 ? "" : ",") + std::to_string(envelope->delivery_id());
      }
      std::printf("RECEIVED %s\n", ids.c_str());
      std::fflush(stdout);
    }
    for (long i = 1; i <= to_send; ++i) {
      messages::Envelope envelope;
      envelope.set_delivery_id(static_cast<std::uint64_t>(i));
      envelope.set_kind(messages::MESSAGE_KIND_ACTION_DISPATCH);
      if (!channels->to_worker.send(std::move(envelope), never)) break;
    }
  }
  channels = tl::unexpected(worker_reservation::WaitError{});  // drop the worker's queues
  (*server)->shutdown(std::chrono::seconds(5));
  service->shutdown();
  return 0;
}
