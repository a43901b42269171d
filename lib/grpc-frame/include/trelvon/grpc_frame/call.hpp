// The two shapes of a call as the frame hands it to a service implementation.
//
// Unary: the implementation receives a `UnaryCall` holding the decoded request and answers it
// exactly once, from any thread, with `respond` or `fail`. Dropping an unanswered call
// answers it with INTERNAL "the call was dropped without an answer".
//
//   void wait_for_instance(UnaryCall<WaitForInstanceRequest, WaitForInstanceResponse> call) {
//     queue.try_send(std::move(call));   // never block here: hand the call off
//   }
//   ... later, on a worker thread: call.respond(response);
//
// Bidirectional stream: the implementation receives a shared `BidiStream`. Input is pulled:
// `read` asks for exactly one next item and the handler runs once with it (a message, a
// status when a message could not be received or decoded, or the end of the input). Output
// is one `write` at a time, its handler told whether the message went out; `finish` ends the
// call with a status (OK for a normal end), after the write in flight. A reader with a
// bounded queue does `try_send` in the handler and, when the queue is full, keeps the item
// and calls `read` again only once room frees; that is the stream's back-pressure.
//
// Threads: every method may be called from any thread. Handlers run on gRPC's callback
// threads (or, when the outcome is known at once, on the calling thread before `read` or
// `write` returns) and must not block. At most one read and one write may be in flight per
// stream; a second one is a programming error (logged, then the process aborts).
//
// End of a call: when the client cancels or the server shuts down, the frame ends the call
// itself; a pending read then yields the end of the input, a pending write reports false,
// and later reads, writes and answers are ignored (reads yield the end at once). Nothing
// fires after that beyond the handlers of operations already started. Dropping the last
// handle of an unfinished stream finishes it with INTERNAL "the stream was dropped without
// a status".
#pragma once

#include <trelvon/grpc_frame/status.hpp>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace trelvon::grpc_frame {

namespace detail {
class ReactorBase;
template <typename Request, typename Response>
class UnaryReactor;
template <typename In, typename Out>
class StreamReactor;
}  // namespace detail

// Request metadata (HTTP/2 headers other than the reserved ones), in arrival order.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// The response `google.protobuf.Empty`: encodes as no bytes.
struct Empty {};

template <typename Request, typename Response>
class UnaryCall {
 public:
  UnaryCall(UnaryCall&&) noexcept;
  UnaryCall& operator=(UnaryCall&&) noexcept;
  UnaryCall(const UnaryCall&) = delete;
  UnaryCall& operator=(const UnaryCall&) = delete;
  ~UnaryCall();

  const Request& request() const { return *request_; }
  const Metadata& metadata() const { return metadata_; }

  // Sends the response and status OK. A response longer than the encode limit is not sent:
  // the call ends with OUT_OF_RANGE "Error, encoded message length too large: found {}
  // bytes, the limit is: {} bytes".
  void respond(const Response& response);
  // Ends the call with the status (sent unchanged).
  void fail(Status status);
  // Runs `fn` once, on a gRPC thread, when gRPC cancels the call (the client cancels, its
  // deadline passes, or the server shuts down); at once on the calling thread when that
  // happened already. A cancellation that races with the answer may still run it after
  // `respond`. Ignored once the call was answered through this handle. `fn` must not block and
  // must not own this call (hold it weakly), or the call lives until it is cancelled.
  void on_cancel(std::function<void()> fn);
  // Whether the client's deadline for the call has passed (false without a deadline, and once
  // the call was answered through this handle).
  [[nodiscard]] bool past_deadline() const;

 private:
  friend class detail::UnaryReactor<Request, Response>;
  UnaryCall(std::unique_ptr<Request> request, Metadata metadata,
            std::shared_ptr<detail::ReactorBase> reactor);

  std::unique_ptr<Request> request_;
  Metadata metadata_;
  std::shared_ptr<detail::ReactorBase> reactor_;  // null once answered or moved from
};

// The end of the input: the client closed its half of the call (or the call ended).
struct StreamEnd {};

template <typename In>
using ReadItem = std::variant<std::unique_ptr<In>, Status, StreamEnd>;

template <typename In, typename Out>
class BidiStream {
 public:
  using ReadHandler = std::function<void(ReadItem<In>)>;
  using WriteHandler = std::function<void(bool written)>;

  BidiStream(const BidiStream&) = delete;
  BidiStream& operator=(const BidiStream&) = delete;
  ~BidiStream();

  const Metadata& metadata() const { return metadata_; }

  // Asks for the next input item. After a status or the end, every read yields the end. A
  // message that does not decode is the status INVALID_ARGUMENT with the decoder's text.
  void read(ReadHandler handler);
  // Sends one message; `handler(true)` once it is written, `handler(false)` when the call
  // ended first. A message longer than the encode limit ends the call with OUT_OF_RANGE
  // (see UnaryCall::respond) and reports false.
  void write(const Out& message, WriteHandler handler);
  // Ends the call with the status; later calls are ignored.
  void finish(Status status);
  // Ends the call at once from the server's side, as the client's cancel would (the client
  // sees CANCELLED): a read or write in flight fails and the call is done without waiting on
  // the client, for a peer that no longer reads or answers (its process is gone while another
  // one holds its connection). Nothing when the call is finishing already.
  void cancel();
  // As UnaryCall::on_cancel: `fn` runs once, on a gRPC thread, when gRPC cancels the call (at
  // once when it was cancelled already); it may also run after `finish`. It must not block and
  // must not own this stream.
  void on_cancel(std::function<void()> fn);

 private:
  friend class detail::StreamReactor<In, Out>;
  BidiStream(Metadata metadata, std::shared_ptr<detail::StreamReactor<In, Out>> reactor);

  Metadata metadata_;
  std::shared_ptr<detail::StreamReactor<In, Out>> reactor_;
};

template <typename In, typename Out>
using BidiStreamPtr = std::shared_ptr<BidiStream<In, Out>>;

}  // namespace trelvon::grpc_frame
