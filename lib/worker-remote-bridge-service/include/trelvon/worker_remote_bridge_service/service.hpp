// The worker bridge: the `trelvon.messages.WorkerBridge/Attach` handler that matches each
// connecting worker to its reservation and pumps envelopes between its stream and its queues.
//
//   auto registry = std::make_shared<Registry>();
//   auto service = WorkerBridgeService::create(registry, {.handshake_timeout = 15s});
//   server options.worker_bridge = service;      // grpc_frame::GrpcServer serves it
//   ...
//   service->shutdown();                         // after the server stopped taking calls
//
// Handshake: the first envelope must arrive within `handshake_timeout` and be a `WorkerHello`
// whose `worker_id` names a reservation that still waits; otherwise the call ends with a status
// (INTERNAL "failed to read handshake: {}", INVALID_ARGUMENT "missing worker handshake" /
// "invalid message kind" / "invalid WorkerHello payload: {}", FAILED_PRECONDITION "expected
// WorkerHello as first message", NOT_FOUND "reservation {} not found" / "unable to send payload
// for reservation {}") and nothing is registered.
//
// Once attached, each call has two threads: a reader and a writer that streams the to-worker
// queue to the worker, asking the channels' gate about each envelope just before writing it (a
// withheld one is not written). The worker's envelopes go into the from-worker queue from the
// callbacks of their reads, each asking for the next read; only an envelope that meets a full queue
// is left to the reader thread, which waits for room (the stream is not read meanwhile) and resumes
// reading. The call ends with OK once every sender of the
// to-worker queue is gone (after the envelopes already queued went out); the worker's own
// disconnect ends the reader, which closes the from-worker queue. Once the channels'
// `stream_end` is cancelled (the node saw the worker's process go) the call is cancelled at
// once, even while a process the worker started still holds its connection open.
//
// Threads: `attach` runs on gRPC's threads and only starts the call's reader thread.
// `shutdown` cancels every call's threads and waits for them; the service is shared by the
// server and the threads of its calls.
#pragma once

#include <trelvon/grpc_frame/services.hpp>
#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/worker_message_protocol/protocol.hpp>
#include <trelvon/worker_reservation/registry.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace trelvon::worker_remote_bridge_service {

using Registry = worker_reservation::Registry<worker_message_protocol::Channels>;

struct ServiceOptions {
  // How long a new call may take to send its first envelope.
  std::chrono::milliseconds handshake_timeout{15000};
};

class WorkerBridgeService final : public grpc_frame::WorkerBridge,
                                  public std::enable_shared_from_this<WorkerBridgeService> {
 public:
  [[nodiscard]] static std::shared_ptr<WorkerBridgeService> create(
      std::shared_ptr<Registry> registry, ServiceOptions options = {});

  void attach(grpc_frame::BidiStreamPtr<messages::Envelope, messages::Envelope> stream) override;

  // Refuses new calls (UNAVAILABLE "worker bridge is shutting down"); the open ones go on.
  void refuse_new_calls();
  // Waits up to `bound` until every call's threads have ended; whether they have.
  [[nodiscard]] bool wait_calls_ended(std::chrono::milliseconds bound);

  // Stops every call's threads and waits until they have ended.
  void shutdown();

  // Threads of calls still running (reader and writer threads).
  [[nodiscard]] std::size_t active_threads() const;

  WorkerBridgeService(std::shared_ptr<Registry> registry, ServiceOptions options);

 private:
  using Stream = grpc_frame::BidiStreamPtr<messages::Envelope, messages::Envelope>;
  void run_call(const Stream& stream);
  void run_writer(const Stream& stream, task_kit::Receiver<messages::Envelope> to_worker,
                  std::shared_ptr<worker_message_protocol::OutgoingGate> gate,
                  const task_kit::CancellationToken& stream_end);
  bool start_thread(const char* name, std::function<void()> body);

  std::shared_ptr<Registry> registry_;
  ServiceOptions options_;
  task_kit::CancellationToken stop_;
  std::atomic<bool> refusing_{false};
  mutable std::mutex mutex_;
  std::condition_variable all_ended_;
  std::size_t threads_ = 0;
};

}  // namespace trelvon::worker_remote_bridge_service
