#include <trelvon/proto/messages.pb.h>
#include <trelvon/action_worker_stream/attach.hpp>
#include <trelvon/task_kit/thread_pool.hpp>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/sync_stream.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace trelvon::action_worker_stream {

namespace msg = trelvon::messages;
namespace awp = trelvon::action_worker_python;

std::string CallError::message() const {
  return fmt::format("worker bridge call failed: {} {}", code, details);
}

namespace {

const std::string attach_method_name = attach_method;

std::string status_code_name(grpc::StatusCode code) {
  static constexpr const char* names[] = {"OK",
                                          "CANCELLED",
                                          "UNKNOWN",
                                          "INVALID_ARGUMENT",
                                          "DEADLINE_EXCEEDED",
                                          "NOT_FOUND",
                                          "ALREADY_EXISTS",
                                          "PERMISSION_DENIED",
                                          "RESOURCE_EXHAUSTED",
                                          "FAILED_PRECONDITION",
                                          "ABORTED",
                                          "OUT_OF_RANGE",
                                          "UNIMPLEMENTED",
                                          "INTERNAL",
                                          "UNAVAILABLE",
                                          "DATA_LOSS",
                                          "UNAUTHENTICATED"};
  const auto index = static_cast<std::size_t>(code);
  if (index < std::size(names)) return names[index];
  return fmt::format("STATUS_{}", index);
}

// A message without a copy: the slice owns the string.
grpc::ByteBuffer buffer_of(std::string bytes) {
  auto* owned = new std::string(std::move(bytes));
  grpc::Slice slice(
      owned->data(), owned->size(), [](void* p) { delete static_cast<std::string*>(p); }, owned);
  return grpc::ByteBuffer(&slice, 1);
}

std::string bytes_of(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& slice : slices) {
    out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return out;
}

std::string ack_envelope(std::uint64_t delivery_id) {
  msg::Ack ack;
  ack.set_acked_delivery_id(delivery_id);
  msg::Envelope envelope;
  envelope.set_kind(msg::MESSAGE_KIND_ACK);
  ack.SerializeToString(envelope.mutable_payload());
  return envelope.SerializeAsString();
}

std::string hello_envelope(std::uint64_t worker_id) {
  msg::WorkerHello hello;
  hello.set_worker_id(worker_id);
  msg::Envelope envelope;
  envelope.set_kind(msg::MESSAGE_KIND_WORKER_HELLO);
  hello.SerializeToString(envelope.mutable_payload());
  return envelope.SerializeAsString();
}

// Runs dispatches on threads created as they are needed, at most `limit` at once; dispatches
// beyond that wait in arrival order for a thread to finish.
class ActionThreads {
 public:
  ActionThreads(std::size_t limit, awp::Runtime& runtime)
      : limit_(limit),
        runtime_(runtime),
        pool_({.name = "action",
               .stack_size = awp::python_stack_size,
               .idle_timeout = std::chrono::minutes(10),
               .max_idle = limit}) {}

  void submit(awp::Runtime::Job job) {
    {
      std::lock_guard lock(mutex_);
      if (running_ >= limit_) {
        backlog_.push_back(std::move(job));
        return;
      }
      ++running_;
    }
    start(std::move(job));
  }

 private:
  void start(awp::Runtime::Job job) {
    auto shared = std::make_shared<awp::Runtime::Job>(std::move(job));
    auto spawned = pool_.spawn([this, shared]() mutable { serve(std::move(*shared)); });
    if (spawned) return;
    std::unique_lock lock(mutex_);
    --running_;
    if (running_ > 0) {
      // A running thread takes it when it finishes.
      backlog_.push_front(std::move(*shared));
      return;
    }
    lock.unlock();
    runtime_.refuse(std::move(*shared), "RuntimeError",
                    "no thread could be started for the action: " + spawned.error().message());
  }

  void serve(awp::Runtime::Job job) {
    for (;;) {
      runtime_.run(std::move(job));
      std::lock_guard lock(mutex_);
      if (backlog_.empty()) {
        --running_;
        return;
      }
      job = std::move(backlog_.front());
      backlog_.pop_front();
    }
  }

  const std::size_t limit_;
  awp::Runtime& runtime_;
  std::mutex mutex_;
  std::size_t running_ = 0;
  std::deque<awp::Runtime::Job> backlog_;
  task_kit::ThreadPool pool_;  // last: its threads use the members above
};

// The Attach call on gRPC's blocking API. The calling thread reads dispatches, queues each
// one's Ack and hands it over; results are written by the threads that produce them. Writes
// are serialized by one mutex and go out in the order they take it, so a dispatch's Ack
// (written before the dispatch is handed over) always precedes its result. A blocking write
// waits on its own operation only: it completes on the writing thread, and no other thread is
// woken for it.
class AttachCall final : public awp::ResultSink {
 public:
  AttachCall(const std::shared_ptr<grpc::Channel>& channel, const Config& config,
             awp::Runtime& runtime)
      : worker_id_(config.worker_id),
        runtime_(runtime),
        method_(attach_method, grpc::internal::RpcMethod::BIDI_STREAMING),
        stream_(
            grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
                channel.get(), method_, &context_)),
        threads_(std::max<std::size_t>(1, config.concurrency), runtime) {}

  void send(std::string envelope) override {
    grpc::ByteBuffer buffer = buffer_of(std::move(envelope));
    std::lock_guard lock(write_mutex_);
    if (closed_) return;
    if (!stream_->Write(buffer)) closed_ = true;  // the call is over; the reader sees why
  }

  // Runs the call on the calling thread until it is done; its final status.
  grpc::Status run() {
    send(hello_envelope(worker_id_));
    grpc::ByteBuffer incoming;
    while (stream_->Read(&incoming)) {
      take(incoming);
      incoming.Clear();
    }
    {
      // No write starts after this, and none is in flight.
      std::lock_guard lock(write_mutex_);
      closed_ = true;
    }
    return stream_->Finish();
  }

 private:
  void take(const grpc::ByteBuffer& buffer) {
    const std::uint64_t arrived = awp::wall_clock_ns();
    try {
      msg::Envelope envelope;
      if (!envelope.ParseFromString(bytes_of(buffer))) {
        std::fputs("trelvon-worker: an envelope from the node does not decode; ignored\n", stderr);
      } else if (envelope.kind() == msg::MESSAGE_KIND_ACTION_DISPATCH) {
        send(ack_envelope(envelope.delivery_id()));
        auto job = runtime_.accept(awp::Dispatch{.delivery_id = envelope.delivery_id(),
                                                 .payload = std::move(*envelope.mutable_payload()),
                                                 .start_ns = arrived},
                                   *this);
        if (job) threads_.submit(std::move(*job));
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "trelvon-worker: a dispatch could not be taken: %s\n", e.what());
    }
  }

  const std::uint64_t worker_id_;
  awp::Runtime& runtime_;
  grpc::ClientContext context_;
  const grpc::internal::RpcMethod method_;
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream_;
  std::mutex write_mutex_;
  bool closed_ = false;
  ActionThreads threads_;  // last: its threads send through the members above
};

}  // namespace

tl::expected<void, CallError> attach(const Config& config, awp::Runtime& runtime) {
  grpc::ChannelArguments arguments;
  arguments.SetMaxReceiveMessageSize(static_cast<int>(awp::max_message_bytes));
  arguments.SetMaxSendMessageSize(static_cast<int>(awp::max_message_bytes));
  // One stream to a peer on the same host: no bandwidth-delay probing (a ping and its answer,
  // each a wake-up, for every burst of data read).
  arguments.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  auto channel =
      grpc::CreateCustomChannel(config.bridge, grpc::InsecureChannelCredentials(), arguments);
  // Never destroyed: action threads may still hold it when the caller ends the process.
  auto* call = new AttachCall(channel, config, runtime);
  const grpc::Status status = call->run();
  if (status.ok()) return {};
  return tl::unexpected(CallError{status_code_name(status.error_code()), status.error_message()});
}

}  // namespace trelvon::action_worker_stream
