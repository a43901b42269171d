#include <trelvon/log/log.hpp>
#include <trelvon/task_kit/notify.hpp>
#include <trelvon/task_kit/oneshot.hpp>
#include <trelvon/task_kit/thread.hpp>
#include <trelvon/worker_remote_bridge_service/service.hpp>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace trelvon::worker_remote_bridge_service {

namespace {

const log::Logger logger{"trelvon_worker_remote_bridge_service"};

using Envelope = messages::Envelope;
using grpc_frame::Status;
using grpc_frame::StatusCode;
using Item = grpc_frame::ReadItem<Envelope>;

// Reads one item of the stream, waiting until the deadline or the token. Empty when the wait
// ended first (the read stays in flight; the caller then ends the call).
std::optional<Item> read_one(const grpc_frame::BidiStreamPtr<Envelope, Envelope>& stream,
                             task_kit::Deadline deadline,
                             const task_kit::CancellationToken& token) {
  auto [tx, rx] = task_kit::oneshot<Item>();
  auto shared = std::make_shared<task_kit::OneshotSender<Item>>(std::move(tx));
  stream->read([shared](Item item) { (void)shared->send(std::move(item)); });
  auto got = rx.recv(token, deadline);
  if (!got) return std::nullopt;
  return std::move(*got);
}

// The worker's envelopes on their way into the from-worker queue. Each read's callback queues its
// envelope without waiting and asks for the next read, so an envelope reaches the queue with no
// thread in between. The chain stops at an envelope that meets a full queue, at a closed queue,
// a failed read or the stream's end, and reports that stop to the call's thread (`Stall`), which
// waits for room (the stream is not read meanwhile, which holds the worker back) and restarts
// the chain, or ends the call's inbound side.
class Inbound : public std::enable_shared_from_this<Inbound> {
 public:
  struct Full {
    Envelope envelope;
  };
  struct Closed {};
  struct Failed {
    Status status;
  };
  struct Ended {};
  using Stall = std::variant<Full, Closed, Failed, Ended>;

  Inbound(grpc_frame::BidiStreamPtr<Envelope, Envelope> stream, task_kit::Sender<Envelope> to_node,
          task_kit::Sender<Stall> stalls)
      : stream_(std::move(stream)), to_node_(std::move(to_node)), stalls_(std::move(stalls)) {}

  // Asks for the next envelope; the chain runs until it stalls.
  void read() {
    auto self = shared_from_this();
    stream_->read([self](Item item) { self->on_item(std::move(item)); });
  }

  // The call's thread, while the chain is stalled: waits for room for `envelope`.
  bool send(Envelope envelope, const task_kit::CancellationToken& stop) {
    task_kit::Sender<Envelope> to_node;
    {
      std::lock_guard lock(mutex_);
      if (!to_node_) return false;
      to_node = *to_node_;
    }
    return to_node.send(std::move(envelope), stop).has_value();
  }

  // The call's thread, as it leaves: closes the from-worker queue now; a read still in flight
  // queues nothing.
  void close() {
    std::lock_guard lock(mutex_);
    to_node_.reset();
    stalls_ = task_kit::Sender<Stall>();
  }

 private:
  void on_item(Item item) {
    std::unique_lock lock(mutex_);
    if (!to_node_) return;
    if (auto* envelope = std::get_if<std::unique_ptr<Envelope>>(&item)) {
      auto sent = to_node_->try_send(std::move(**envelope));
      if (sent) {
        lock.unlock();
        read();
        return;
      }
      if (sent.error().kind == task_kit::Failure::full) {
        (void)stalls_.try_send(Full{std::move(sent.error().item)});
      } else {
        (void)stalls_.try_send(Closed{});
      }
      return;
    }
    if (auto* status = std::get_if<Status>(&item)) {
      (void)stalls_.try_send(Failed{std::move(*status)});
      return;
    }
    (void)stalls_.try_send(Ended{});
  }

  grpc_frame::BidiStreamPtr<Envelope, Envelope> stream_;
  std::mutex mutex_;
  std::optional<task_kit::Sender<Envelope>> to_node_;
  task_kit::Sender<Stall> stalls_;
};

// The envelopes of the to-worker queue on their way out, one write in flight at a time. An
// envelope handed over while a write is in flight waits in `waiting_` and is started by a write's
// callback, so the call's thread does not wait for each write to complete: it waits only while
// `max_waiting` envelopes wait already, or for the last write before it ends the call.
class Outbound : public std::enable_shared_from_this<Outbound> {
 public:
  static constexpr std::size_t max_waiting = worker_message_protocol::channel_capacity;

  Outbound(grpc_frame::BidiStreamPtr<Envelope, Envelope> stream, task_kit::CancellationToken failed,
           std::shared_ptr<worker_message_protocol::OutgoingGate> gate)
      : stream_(std::move(stream)), failed_(std::move(failed)), gate_(std::move(gate)) {}

  // Waits until fewer than `max_waiting` envelopes wait for the write in flight. False when a
  // write failed or `stop` was cancelled first.
  bool wait_room(const task_kit::CancellationToken& stop) {
    return wait([&] { return waiting_.size() < max_waiting; }, stop);
  }
  // Waits until no write is in flight, as `wait_room`.
  bool wait_idle(const task_kit::CancellationToken& stop) {
    return wait([&] { return !in_flight_; }, stop);
  }

  // Writes `envelope` now, or after the writes before it (`wait_room` first).
  void write(Envelope envelope) {
    {
      std::lock_guard lock(mutex_);
      if (in_flight_) {
        waiting_.push_back(std::move(envelope));
        return;
      }
      in_flight_ = true;
    }
    start(std::move(envelope));
  }

 private:
  template <typename Ready>
  bool wait(Ready ready, const task_kit::CancellationToken& stop) {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (ready()) return !failed_.is_cancelled();
      }
      if (failed_.is_cancelled() || stop.is_cancelled()) return false;
      // `failed_` is a child of the service's stop token: either ends the wait.
      if (!changed_.wait(failed_)) return false;
    }
  }

  // Writes `envelope`, or, when the gate withholds it (the last check before a dispatch leaves
  // the node), the next waiting one it lets go; with none left, no write is in flight.
  void start(Envelope envelope) {
    for (;;) {
      if (!gate_ || gate_->may_leave(envelope)) {
        auto self = shared_from_this();
        stream_->write(envelope, [self](bool written) { self->written(written); });
        return;
      }
      auto next = take_next();
      if (!next) return;
      envelope = std::move(*next);
    }
  }

  // The next waiting envelope; none ends the write in flight.
  std::optional<Envelope> take_next() {
    std::optional<Envelope> next;
    bool was_full = false;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        in_flight_ = false;
      } else {
        was_full = waiting_.size() >= max_waiting;
        next = std::move(waiting_.front());
        waiting_.pop_front();
      }
    }
    // The call's thread waits only for room in a full list or for the last write.
    if (was_full || !next) changed_.notify_one();
    return next;
  }

  void written(bool ok) {
    if (!ok) {
      // The call ended: nothing more is written, and the thread stops taking envelopes.
      failed_.cancel();
      return;
    }
    if (auto next = take_next()) start(std::move(*next));
  }

  grpc_frame::BidiStreamPtr<Envelope, Envelope> stream_;
  task_kit::CancellationToken failed_;
  std::shared_ptr<worker_message_protocol::OutgoingGate> gate_;
  task_kit::Notify changed_;
  std::mutex mutex_;
  bool in_flight_ = false;
  std::deque<Envelope> waiting_;
};

// A worker's wall clock this far from the node's is named (once per process): the limits of its
// calls do not depend on it (they are measured on the worker's own clock), but the times it
// reports are off by as much.
constexpr std::int64_t tolerated_clock_offset_us = 1'500'000;
std::atomic<bool> clock_offset_named{false};

void name_clock_offset(std::uint64_t worker_id, const messages::WorkerHello& hello,
                       std::chrono::system_clock::time_point received) {
  const std::int64_t node_us =
      std::chrono::duration_cast<std::chrono::microseconds>(received.time_since_epoch()).count();
  // The worker read its clock before the node received the hello: a worker ahead by the
  // tolerance or more reads at least that much ahead; one behind may read up to the hello's
  // transit further behind, which this leaves out.
  const std::int64_t offset_us = static_cast<std::int64_t>(hello.wall_clock_us()) - node_us;
  if (offset_us > -tolerated_clock_offset_us && offset_us < tolerated_clock_offset_us) return;
  const log::Fields fields{{"worker_id", worker_id}, {"offset_ms", offset_us / 1000}};
  if (clock_offset_named.exchange(true)) {
    logger.debug("worker wall clock differs from the node's", fields);
    return;
  }
  logger.warn(
      "worker wall clock differs from the node's by more than 1.5 s: its calls still run (their "
      "limits are measured on the worker's own clock), but the times it reports are off by as "
      "much; keep the machines' clocks in sync (NTP)",
      fields);
}

}  // namespace

std::shared_ptr<WorkerBridgeService> WorkerBridgeService::create(std::shared_ptr<Registry> registry,
                                                                 ServiceOptions options) {
  return std::make_shared<WorkerBridgeService>(std::move(registry), options);
}

WorkerBridgeService::WorkerBridgeService(std::shared_ptr<Registry> registry, ServiceOptions options)
    : registry_(std::move(registry)), options_(options) {}

bool WorkerBridgeService::start_thread(const char* name, std::function<void()> body) {
  {
    std::lock_guard lock(mutex_);
    ++threads_;
  }
  auto self = shared_from_this();
  auto started = task_kit::spawn_detached(
      {.name = name, .stack_size = task_kit::small_stack_size},
      [self, body = std::move(body)]() mutable {
        try {
          body();
        } catch (const std::exception& e) {
          logger.error("worker bridge call thread failed", {{"error", e.what()}});
        } catch (...) {
          logger.error("worker bridge call thread failed");
        }
        body = nullptr;
        std::lock_guard lock(self->mutex_);
        if (--self->threads_ == 0) self->all_ended_.notify_all();
      });
  if (!started) {
    std::lock_guard lock(mutex_);
    if (--threads_ == 0) all_ended_.notify_all();
    return false;
  }
  return true;
}

void WorkerBridgeService::attach(Stream stream) {
  if (stop_.is_cancelled() || refusing_.load() ||
      !start_thread("worker-attach", [this, stream] { run_call(stream); })) {
    stream->finish(Status{StatusCode::unavailable, "worker bridge is shutting down"});
  }
}

void WorkerBridgeService::refuse_new_calls() {
  refusing_.store(true);
}

bool WorkerBridgeService::wait_calls_ended(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  return all_ended_.wait_for(lock, bound, [&] { return threads_ == 0; });
}

void WorkerBridgeService::shutdown() {
  stop_.cancel();
  std::unique_lock lock(mutex_);
  all_ended_.wait(lock, [&] { return threads_ == 0; });
}

std::size_t WorkerBridgeService::active_threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void WorkerBridgeService::run_call(const Stream& stream) {
  auto first = read_one(stream, task_kit::Deadline::after(options_.handshake_timeout), stop_);
  const auto received = std::chrono::steady_clock::now();
  const auto received_wall = std::chrono::system_clock::now();
  if (!first) {
    if (stop_.is_cancelled()) {
      stream->finish(Status{StatusCode::unavailable, "worker bridge is shutting down"});
    } else {
      stream->finish(Status{StatusCode::invalid_argument, "missing worker handshake"});
    }
    return;
  }
  if (auto* status = std::get_if<Status>(&*first)) {
    stream->finish(Status{StatusCode::internal, "failed to read handshake: " + status->message});
    return;
  }
  if (std::holds_alternative<grpc_frame::StreamEnd>(*first)) {
    stream->finish(Status{StatusCode::invalid_argument, "missing worker handshake"});
    return;
  }
  const Envelope& hello_envelope = *std::get<std::unique_ptr<Envelope>>(*first);
  if (!messages::MessageKind_IsValid(hello_envelope.kind())) {
    stream->finish(Status{StatusCode::invalid_argument, "invalid message kind"});
    return;
  }
  if (hello_envelope.kind() != messages::MESSAGE_KIND_WORKER_HELLO) {
    stream->finish(
        Status{StatusCode::failed_precondition, "expected WorkerHello as first message"});
    return;
  }
  auto hello = proto::decode<messages::WorkerHello>(hello_envelope.payload());
  if (!hello) {
    stream->finish(Status{StatusCode::invalid_argument,
                          "invalid WorkerHello payload: " + hello.error().message()});
    return;
  }
  const std::uint64_t worker_id = hello->worker_id();
  logger.debug("worker connected and sent hello", {{"worker_id", worker_id}});

  auto channels = worker_message_protocol::make_channels();
  if (hello->clock_ns() != 0) {
    channels.protocol_side.worker_clock =
        worker_message_protocol::ClockSample{hello->clock_ns(), received};
  }
  if (hello->wall_clock_us() != 0) name_clock_offset(worker_id, *hello, received_wall);
  const task_kit::CancellationToken stream_end = channels.stream_end;
  const auto id = worker_reservation::Id::from_wire(worker_id);
  auto registered = registry_->register_payload(id, std::move(channels.protocol_side));
  if (std::holds_alternative<Registry::NotFound>(registered)) {
    stream->finish(
        Status{StatusCode::not_found, fmt::format("reservation {} not found", id.to_u64())});
    return;
  }
  if (std::holds_alternative<Registry::ReceiverGone>(registered)) {
    stream->finish(Status{StatusCode::not_found,
                          fmt::format("unable to send payload for reservation {}", id.to_u64())});
    return;
  }

  log::Span span{"worker_bridge_attach", {{"worker_id", worker_id}}};
  auto carried = log::current_span();
  auto to_worker = std::make_shared<task_kit::Receiver<Envelope>>(std::move(channels.to_worker));
  if (!start_thread("worker-writer",
                    [this, stream, carried, to_worker, gate = channels.gate, stream_end] {
                      log::SpanScope scope{carried};
                      run_writer(stream, std::move(*to_worker), gate, stream_end);
                    })) {
    stream->finish(Status{StatusCode::unavailable, "worker bridge is shutting down"});
    return;
  }

  // The inbound pipe: the worker's envelopes into the from-worker queue.
  auto [stalls_tx, stalls] = task_kit::unbounded_queue<Inbound::Stall>();
  auto inbound =
      std::make_shared<Inbound>(stream, std::move(channels.from_worker), std::move(stalls_tx));
  // However this thread leaves, the from-worker queue closes with it.
  struct Leave {
    Inbound& inbound;
    ~Leave() { inbound.close(); }
  } leave{*inbound};
  inbound->read();
  for (;;) {
    auto stall = stalls.recv(stop_);
    if (!stall) return;  // shutdown
    if (auto* full = std::get_if<Inbound::Full>(&*stall)) {
      if (!inbound->send(std::move(full->envelope), stop_)) {
        if (!stop_.is_cancelled()) logger.debug("from worker channel closed");
        return;
      }
      inbound->read();
    } else if (std::holds_alternative<Inbound::Closed>(*stall)) {
      logger.debug("from worker channel closed");
      return;
    } else if (auto* failed = std::get_if<Inbound::Failed>(&*stall)) {
      // The node ended the stream of a worker that is gone: its last read fails with it.
      if (stream_end.is_cancelled()) {
        logger.debug("worker stream ended by the node", {{"error", failed->status.debug()}});
      } else {
        logger.warn("worker stream receive error", {{"error", failed->status.debug()}});
      }
      return;
    } else {
      logger.debug("worker stream closed");
      return;
    }
  }
}

void WorkerBridgeService::run_writer(const Stream& stream, task_kit::Receiver<Envelope> to_worker,
                                     std::shared_ptr<worker_message_protocol::OutgoingGate> gate,
                                     const task_kit::CancellationToken& stream_end) {
  // Cancelled by a failed write, with the service, or once the worker's process is gone.
  const task_kit::CancellationToken failed = stop_.child();
  const task_kit::CancelCallback on_stream_end(stream_end, [failed] { failed.cancel(); });
  // The worker's process is gone, but its connection may live on in a process it started: the
  // call ends here, so that nothing (a stop of the server) waits for that process.
  // A finish alone would wait on the client's side of the stream: the call is cancelled.
  const auto end_stream = [&] {
    logger.debug("worker process gone; its stream is ended");
    stream->cancel();
    stream->finish(Status{StatusCode::aborted, "the worker process has exited"});
  };
  auto outbound = std::make_shared<Outbound>(stream, failed, std::move(gate));
  for (;;) {
    // A failed write ends the call; dropping the queue refuses sends.
    if (!outbound->wait_room(stop_) && !stop_.is_cancelled()) {
      if (stream_end.is_cancelled()) end_stream();
      return;
    }
    auto envelope = to_worker.recv(failed);
    if (!envelope) {
      if (stop_.is_cancelled()) {
        stream->finish(Status{StatusCode::unavailable, "worker bridge is shutting down"});
      } else if (stream_end.is_cancelled()) {
        end_stream();
      } else if (!failed.is_cancelled()) {
        logger.debug("to worker channel closed");
        // The call ends once the envelopes taken out are written.
        if (outbound->wait_idle(stop_)) stream->finish(Status::ok());
      }
      return;
    }
    outbound->write(std::move(*envelope));
  }
}

}  // namespace trelvon::worker_remote_bridge_service
