// The per-call work of the frame: reactors on gRPC's callback API over raw bytes, decoding
// requests with our strict decoder and encoding responses with the generated classes.
#include "frame.hpp"

#include <trelvon/proto/messages.pb.h>
#include <trelvon/grpc_frame/server.hpp>
#include <trelvon/log/log.hpp>
#include <trelvon/proto/decode_message.hpp>

#include <grpc/slice.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>

namespace trelvon::grpc_frame {

namespace {
const log::Logger logger{"trelvon_grpc_frame"};

grpc::Status to_grpc(const Status& status) {
  return {static_cast<grpc::StatusCode>(status.code), status.message};
}

// Runs code of ours or of the implementation on a gRPC thread: an exception must not reach
// gRPC. Returns false when one was caught (and logged).
template <typename F>
bool guarded(std::string_view where, F&& f) {
  try {
    std::forward<F>(f)();
    return true;
  } catch (const std::exception& e) {
    logger.error("exception in a gRPC call", {{"where", where}, {"error", e.what()}});
  } catch (...) {
    logger.error("exception in a gRPC call", {{"where", where}, {"error", "unknown"}});
  }
  return false;
}

Status failed_in(std::string_view where) {
  return {StatusCode::internal, fmt::format("the service failed in {}", where)};
}

[[noreturn]] void invariant_violation(std::string_view what) {
  logger.error("gRPC frame invariant violated", {{"violation", what}});
  std::abort();
}

std::string flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

Status encoded_too_large(std::size_t found) {
  return {StatusCode::out_of_range,
          fmt::format("Error, encoded message length too large: found {} bytes, the limit is: "
                      "{} bytes",
                      found, max_message_bytes)};
}

// Encodes a response, or gives the status that replaces it.
template <typename Message>
tl::expected<grpc::ByteBuffer, Status> encode(const Message& message) {
  if constexpr (std::is_same_v<Message, Empty>) {
    grpc::Slice nothing;  // a buffer of zero bytes (a default ByteBuffer has none at all)
    return grpc::ByteBuffer(&nothing, 1);
  } else {
    const std::size_t size = message.ByteSizeLong();
    if (size > max_message_bytes) return tl::unexpected(encoded_too_large(size));
    grpc_slice raw = grpc_slice_malloc(size);
    message.SerializeWithCachedSizesToArray(GRPC_SLICE_START_PTR(raw));
    grpc::Slice slice(raw, grpc::Slice::STEAL_REF);
    return grpc::ByteBuffer(&slice, 1);
  }
}

template <typename Message>
tl::expected<std::unique_ptr<Message>, Status> decode(const grpc::ByteBuffer& buffer) {
  auto message = std::make_unique<Message>();
  if (auto r = proto::decode_into(flatten(buffer), *message); !r) {
    return tl::unexpected(Status{StatusCode::internal, r.error().message()});
  }
  return message;
}

Metadata copy_metadata(const grpc::CallbackServerContext* ctx) {
  Metadata out;
  for (const auto& [k, v] : ctx->client_metadata()) {
    out.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  return out;
}

}  // namespace

std::string_view status_code_name(StatusCode code) {
  static constexpr std::string_view names[] = {"OK",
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
  const auto i = static_cast<std::size_t>(code);
  return i < std::size(names) ? names[i] : "UNKNOWN";
}

std::string Status::debug() const {
  return fmt::format("Status {{ code: {}, message: \"{}\" }}", status_code_name(code), message);
}

namespace detail {

// Serialises the reactor operations of one call. gRPC may run a reaction inline inside the
// operation that triggers it, so no lock is held while an operation is started; instead
// `issuing_` counts operations being started, and Finish is started only when none is and
// no write is in flight. After Finish nothing else is started, so the reactor may outlive
// OnDone (handles keep it alive) without touching gRPC again: gRPC frees the call's context
// right after OnDone, so what a handle may still ask about the call (its deadline) is copied
// out of the context when the call begins.
class ReactorBase : public grpc::ServerGenericBidiReactor,
                    public std::enable_shared_from_this<ReactorBase> {
 public:
  explicit ReactorBase(grpc::CallbackServerContext* ctx) : ctx_(ctx), deadline_(ctx->deadline()) {}

  // gRPC holds the reactor through `self_` until OnDone.
  void adopt(std::shared_ptr<ReactorBase> self) { self_ = std::move(self); }

  // False when the call is ending (no read started).
  bool start_read() {
    {
      std::lock_guard lock(mu_);
      if (finish_requested_) return false;
      if (read_in_flight_) invariant_violation("a second read in flight");
      read_in_flight_ = true;
      ++issuing_;
    }
    StartRead(&in_);
    issued();
    return true;
  }

  // False when the call is ending (nothing written).
  bool start_write(grpc::ByteBuffer buffer) {
    {
      std::lock_guard lock(mu_);
      if (finish_requested_) return false;
      if (write_in_flight_) invariant_violation("a second write in flight");
      write_in_flight_ = true;
      out_ = std::move(buffer);
      ++issuing_;
    }
    StartWrite(&out_);
    issued();
    return true;
  }

  // The last message and the status in one operation, as a unary call answers: gRPC sends
  // them together and reports only OnDone. When a write or another operation is still being
  // started, the message is written first and Finish follows once that is done. Nothing is
  // written when the call is ending already.
  void write_and_finish(grpc::ByteBuffer buffer, Status status) {
    bool together = false;
    {
      std::lock_guard lock(mu_);
      if (finish_requested_) return;
      if (!write_in_flight_ && issuing_ == 0) {
        together = true;
        finish_requested_ = true;
        finish_started_ = true;
        final_status_ = to_grpc(status);
        out_ = std::move(buffer);
      }
    }
    if (!together) {
      if (start_write(std::move(buffer))) request_finish(std::move(status));
      return;
    }
    // `out_` stays untouched until OnDone, as gRPC requires.
    StartWriteAndFinish(&out_, grpc::WriteOptions(), final_status_);
  }

  // The first request wins; Finish starts once no write is in flight.
  void request_finish(Status status) {
    {
      std::lock_guard lock(mu_);
      if (finish_requested_) return;
      finish_requested_ = true;
      final_status_ = to_grpc(status);
    }
    maybe_finish();
  }

  bool ending() {
    std::lock_guard lock(mu_);
    return finish_requested_;
  }

  // Cancels the call unless its Finish has started: counted as an operation being started, so
  // that Finish (and so OnDone, after which the context is gone) waits for it. gRPC then
  // reports the cancel (OnCancel), which asks for the finish.
  void cancel() {
    {
      std::lock_guard lock(mu_);
      if (finish_started_) return;
      ++issuing_;
    }
    ctx_->TryCancel();
    issued();
  }

  bool past_deadline() const { return std::chrono::system_clock::now() >= deadline_; }

  // Runs `fn` once when gRPC cancels the call; at once when it did already.
  void on_cancel(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (!cancelled_) {
        cancel_handlers_.push_back(std::move(fn));
        return;
      }
    }
    guarded("cancel", fn);
  }

 protected:
  virtual void on_read(bool ok, grpc::ByteBuffer buffer) = 0;
  virtual void on_write(bool ok) = 0;

  // Valid until OnDone: only while the call begins.
  grpc::CallbackServerContext* context() const { return ctx_; }

 private:
  void issued() {
    {
      std::lock_guard lock(mu_);
      --issuing_;
    }
    maybe_finish();
  }

  void maybe_finish() {
    {
      std::lock_guard lock(mu_);
      if (!finish_requested_ || finish_started_ || write_in_flight_ || issuing_ != 0) return;
      finish_started_ = true;
    }
    Finish(final_status_);
  }

  void OnReadDone(bool ok) override {
    auto keep = shared_from_this();
    grpc::ByteBuffer buffer;
    if (ok) buffer.Swap(&in_);
    {
      std::lock_guard lock(mu_);
      read_in_flight_ = false;
    }
    if (!guarded("read", [&] { on_read(ok, std::move(buffer)); })) {
      request_finish(failed_in("read"));
    }
    maybe_finish();
  }

  void OnWriteDone(bool ok) override {
    auto keep = shared_from_this();
    {
      std::lock_guard lock(mu_);
      write_in_flight_ = false;
      out_.Clear();
    }
    if (!guarded("write", [&] { on_write(ok); })) request_finish(failed_in("write"));
    maybe_finish();
  }

  void OnCancel() override {
    auto keep = shared_from_this();
    std::vector<std::function<void()>> handlers;
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
      handlers.swap(cancel_handlers_);
    }
    request_finish({StatusCode::cancelled, "the call was cancelled"});
    for (auto& handler : handlers) guarded("cancel", handler);
  }

  // The last reaction: gRPC lets go of the reactor here.
  void OnDone() override { auto last = std::move(self_); }

  grpc::CallbackServerContext* ctx_;  // gRPC's, freed after OnDone
  const std::chrono::system_clock::time_point deadline_;
  std::shared_ptr<ReactorBase> self_;
  std::mutex mu_;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
  int issuing_ = 0;
  bool read_in_flight_ = false;
  bool write_in_flight_ = false;
  bool finish_requested_ = false;
  bool finish_started_ = false;
  bool cancelled_ = false;
  std::vector<std::function<void()>> cancel_handlers_;
  grpc::Status final_status_;
};

template <typename Request, typename Response>
class UnaryReactor final : public ReactorBase {
 public:
  using Operation = std::function<void(UnaryCall<Request, Response>)>;

  UnaryReactor(grpc::CallbackServerContext* ctx, Operation operation)
      : ReactorBase(ctx), operation_(std::move(operation)) {}

  void begin() { start_read(); }

  void respond(const Response& response) {
    auto encoded = encode(response);
    if (!encoded) {
      request_finish(std::move(encoded).error());
      return;
    }
    write_and_finish(std::move(*encoded), Status::ok());
  }

 private:
  // The request is the first message; further messages are decoded and dropped; the
  // operation is called once the client has closed its side.
  void on_read(bool ok, grpc::ByteBuffer buffer) override {
    if (ending()) return;
    if (ok) {
      auto decoded = decode<Request>(buffer);
      if (!decoded) {
        request_finish(std::move(decoded).error());
        return;
      }
      if (!request_) request_ = std::move(*decoded);
      start_read();
      return;
    }
    if (!request_) {
      request_finish({StatusCode::internal, "Missing request message."});
      return;
    }
    auto self = std::static_pointer_cast<ReactorBase>(shared_from_this());
    operation_(UnaryCall<Request, Response>(std::move(request_), copy_metadata(context()),
                                            std::move(self)));
  }

  void on_write(bool) override {}

  Operation operation_;
  std::unique_ptr<Request> request_;
};

template <typename In, typename Out>
class StreamReactor final : public ReactorBase {
 public:
  using Stream = BidiStream<In, Out>;

  explicit StreamReactor(grpc::CallbackServerContext* ctx) : ReactorBase(ctx) {}

  std::shared_ptr<Stream> make_stream() {
    auto self = std::static_pointer_cast<StreamReactor>(shared_from_this());
    return std::shared_ptr<Stream>(new Stream(copy_metadata(context()), std::move(self)));
  }

  void read(typename Stream::ReadHandler handler) {
    bool input_over;
    {
      std::lock_guard lock(mu_);
      if (read_handler_) invariant_violation("a second read in flight");
      input_over = input_ended_;
      if (!input_over) read_handler_ = std::move(handler);
    }
    if (input_over) {  // answered at once
      handler(StreamEnd{});
      return;
    }
    if (!start_read()) {
      auto h = take_read_handler();
      if (h) h(StreamEnd{});
    }
  }

  void write(const Out& message, typename Stream::WriteHandler handler) {
    auto encoded = encode(message);
    if (!encoded) {
      request_finish(std::move(encoded).error());
      handler(false);
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (write_handler_) invariant_violation("a second write in flight");
      write_handler_ = std::move(handler);
    }
    if (!start_write(std::move(*encoded))) {
      auto h = take_write_handler();
      if (h) h(false);
    }
  }

 private:
  typename Stream::ReadHandler take_read_handler() {
    std::lock_guard lock(mu_);
    return std::exchange(read_handler_, nullptr);
  }
  typename Stream::WriteHandler take_write_handler() {
    std::lock_guard lock(mu_);
    return std::exchange(write_handler_, nullptr);
  }

  void on_read(bool ok, grpc::ByteBuffer buffer) override {
    ReadItem<In> item = StreamEnd{};
    if (ok) {
      auto decoded = decode<In>(buffer);
      if (decoded) {
        item = std::move(*decoded);
      } else {
        // A message that does not decode is the client's: the item says so by its code.
        Status failed = std::move(decoded).error();
        failed.code = StatusCode::invalid_argument;
        item = std::move(failed);
      }
    }
    typename Stream::ReadHandler handler;
    {
      std::lock_guard lock(mu_);
      if (!std::holds_alternative<std::unique_ptr<In>>(item)) input_ended_ = true;
      handler = std::exchange(read_handler_, nullptr);
    }
    if (handler) handler(std::move(item));
  }

  void on_write(bool ok) override {
    auto handler = take_write_handler();
    if (handler) handler(ok);
  }

  std::mutex mu_;
  bool input_ended_ = false;
  typename Stream::ReadHandler read_handler_;
  typename Stream::WriteHandler write_handler_;
};

class UnimplementedReactor final : public grpc::ServerGenericBidiReactor {
 public:
  UnimplementedReactor() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")); }
  void OnDone() override { delete this; }
};

}  // namespace detail

// ---- handles -------------------------------------------------------------------------------

template <typename Request, typename Response>
UnaryCall<Request, Response>::UnaryCall(std::unique_ptr<Request> request, Metadata metadata,
                                        std::shared_ptr<detail::ReactorBase> reactor)
    : request_(std::move(request)), metadata_(std::move(metadata)), reactor_(std::move(reactor)) {}

template <typename Request, typename Response>
UnaryCall<Request, Response>::UnaryCall(UnaryCall&&) noexcept = default;

template <typename Request, typename Response>
UnaryCall<Request, Response>& UnaryCall<Request, Response>::operator=(UnaryCall&& other) noexcept {
  if (this != &other) {
    if (reactor_) fail({StatusCode::internal, "the call was dropped without an answer"});
    request_ = std::move(other.request_);
    metadata_ = std::move(other.metadata_);
    reactor_ = std::move(other.reactor_);
  }
  return *this;
}

template <typename Request, typename Response>
UnaryCall<Request, Response>::~UnaryCall() {
  if (reactor_) fail({StatusCode::internal, "the call was dropped without an answer"});
}

template <typename Request, typename Response>
void UnaryCall<Request, Response>::respond(const Response& response) {
  auto reactor = std::exchange(reactor_, nullptr);
  if (!reactor) return;
  static_cast<detail::UnaryReactor<Request, Response>&>(*reactor).respond(response);
}

template <typename Request, typename Response>
void UnaryCall<Request, Response>::on_cancel(std::function<void()> fn) {
  if (reactor_) reactor_->on_cancel(std::move(fn));
}

template <typename Request, typename Response>
bool UnaryCall<Request, Response>::past_deadline() const {
  return reactor_ && reactor_->past_deadline();
}

template <typename Request, typename Response>
void UnaryCall<Request, Response>::fail(Status status) {
  auto reactor = std::exchange(reactor_, nullptr);
  if (reactor) reactor->request_finish(std::move(status));
}

template <typename In, typename Out>
BidiStream<In, Out>::BidiStream(Metadata metadata,
                                std::shared_ptr<detail::StreamReactor<In, Out>> reactor)
    : metadata_(std::move(metadata)), reactor_(std::move(reactor)) {}

template <typename In, typename Out>
BidiStream<In, Out>::~BidiStream() {
  reactor_->request_finish({StatusCode::internal, "the stream was dropped without a status"});
}

template <typename In, typename Out>
void BidiStream<In, Out>::read(ReadHandler handler) {
  reactor_->read(std::move(handler));
}

template <typename In, typename Out>
void BidiStream<In, Out>::write(const Out& message, WriteHandler handler) {
  reactor_->write(message, std::move(handler));
}

template <typename In, typename Out>
void BidiStream<In, Out>::finish(Status status) {
  reactor_->request_finish(std::move(status));
}

template <typename In, typename Out>
void BidiStream<In, Out>::cancel() {
  reactor_->cancel();
}

template <typename In, typename Out>
void BidiStream<In, Out>::on_cancel(std::function<void()> fn) {
  reactor_->on_cancel(std::move(fn));
}

namespace m = trelvon::messages;
template class UnaryCall<m::RegisterWorkflowRequest, m::RegisterWorkflowResponse>;
template class UnaryCall<m::RegisterWorkflowBatchRequest, m::RegisterWorkflowBatchResponse>;
template class UnaryCall<m::WaitForInstanceRequest, m::WaitForInstanceResponse>;
template class UnaryCall<m::RegisterScheduleRequest, m::RegisterScheduleResponse>;
template class UnaryCall<m::UpdateScheduleStatusRequest, Empty>;
template class UnaryCall<m::DeleteScheduleRequest, Empty>;
template class UnaryCall<m::ListSchedulesRequest, m::ListSchedulesResponse>;
template class BidiStream<m::WorkflowStreamRequest, m::WorkflowStreamResponse>;
template class BidiStream<m::Envelope, m::Envelope>;

// ---- routing -------------------------------------------------------------------------------

namespace detail {

namespace {

template <typename Request, typename Response, typename Service>
grpc::ServerGenericBidiReactor* unary(grpc::CallbackServerContext* ctx,
                                      std::shared_ptr<Service> service,
                                      void (Service::*op)(UnaryCall<Request, Response>)) {
  auto reactor = std::make_shared<UnaryReactor<Request, Response>>(
      ctx, [service = std::move(service), op](UnaryCall<Request, Response> call) {
        ((*service).*op)(std::move(call));
      });
  reactor->adopt(reactor);
  reactor->begin();
  return reactor.get();
}

template <typename In, typename Out, typename Service>
grpc::ServerGenericBidiReactor* stream(grpc::CallbackServerContext* ctx,
                                       const std::shared_ptr<Service>& service,
                                       void (Service::*op)(BidiStreamPtr<In, Out>)) {
  auto reactor = std::make_shared<StreamReactor<In, Out>>(ctx);
  reactor->adopt(reactor);
  if (!guarded("operation", [&] { ((*service).*op)(reactor->make_stream()); })) {
    reactor->request_finish(failed_in("operation"));
  }
  return reactor.get();
}

// The path without a query string.
std::string_view route_path(std::string_view path) {
  return path.substr(0, path.find('?'));
}

}  // namespace

Router::Router(std::shared_ptr<WorkflowService> workflow_service,
               std::shared_ptr<WorkerBridge> worker_bridge)
    : workflow_service_(std::move(workflow_service)), worker_bridge_(std::move(worker_bridge)) {}

grpc::ServerGenericBidiReactor* Router::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
  const std::string_view path = route_path(ctx->method());
  if (const auto& s = workflow_service_) {
    using W = WorkflowService;
    if (path == "/trelvon.messages.WorkflowService/RegisterWorkflow")
      return unary(ctx, s, &W::register_workflow);
    if (path == "/trelvon.messages.WorkflowService/RegisterWorkflowBatch")
      return unary(ctx, s, &W::register_workflow_batch);
    if (path == "/trelvon.messages.WorkflowService/WaitForInstance")
      return unary(ctx, s, &W::wait_for_instance);
    if (path == "/trelvon.messages.WorkflowService/ExecuteWorkflow")
      return stream(ctx, s, &W::execute_workflow);
    if (path == "/trelvon.messages.WorkflowService/RegisterSchedule")
      return unary(ctx, s, &W::register_schedule);
    if (path == "/trelvon.messages.WorkflowService/UpdateScheduleStatus")
      return unary(ctx, s, &W::update_schedule_status);
    if (path == "/trelvon.messages.WorkflowService/DeleteSchedule")
      return unary(ctx, s, &W::delete_schedule);
    if (path == "/trelvon.messages.WorkflowService/ListSchedules")
      return unary(ctx, s, &W::list_schedules);
  }
  if (const auto& s = worker_bridge_) {
    if (path == "/trelvon.messages.WorkerBridge/Attach")
      return stream(ctx, s, &WorkerBridge::attach);
  }
  logger.debug("call to an unknown method", {{"path", ctx->method()}});
  return new UnimplementedReactor;
}

}  // namespace detail
}  // namespace trelvon::grpc_frame
