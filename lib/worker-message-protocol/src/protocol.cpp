#include <trelvon/log/log.hpp>
#include <trelvon/worker_message_protocol/protocol.hpp>

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace trelvon::worker_message_protocol {

namespace {

const log::Logger logger{"trelvon_worker_message_protocol"};
using Instant = std::chrono::steady_clock::time_point;

std::string_view kind_name(int kind) {
  switch (kind) {
    case messages::MESSAGE_KIND_ACTION_DISPATCH:
      return "ActionDispatch";
    case messages::MESSAGE_KIND_ACTION_RESULT:
      return "ActionResult";
    case messages::MESSAGE_KIND_ACK:
      return "Ack";
    case messages::MESSAGE_KIND_HEARTBEAT:
      return "Heartbeat";
    case messages::MESSAGE_KIND_WORKER_HELLO:
      return "WorkerHello";
    default:
      return "Unspecified";
  }
}

template <typename D>
std::int64_t saturating_count(Instant later, Instant earlier) {
  if (later < earlier) return 0;
  return std::chrono::duration_cast<D>(later - earlier).count();
}

}  // namespace

namespace detail {

struct Pending {
  Instant start;
  bool sent = false;  // the envelope is in the to-worker queue
  std::optional<Instant> acked_at;
  std::optional<std::pair<messages::ActionResult, Instant>> early_result;
  Completion done;
  LeaveCheck may_leave;
};

struct SharedState {
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
  std::unordered_map<std::uint64_t, Pending> pending;

  // Closes the protocol: every action already handed over fails with its loss. Actions whose
  // envelope is still being queued are finished by their sender.
  void close() {
    std::vector<Pending> failed;
    std::size_t pending_acks = 0;
    std::size_t pending_responses = 0;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
      for (auto it = pending.begin(); it != pending.end();) {
        if (!it->second.sent) {
          ++it;
          continue;
        }
        if (!it->second.acked_at) ++pending_acks;
        if (!it->second.early_result) ++pending_responses;
        failed.push_back(std::move(it->second));
        it = pending.erase(it);
      }
    }
    changed.notify_all();
    if (pending_acks > 0 || pending_responses > 0) {
      logger.warn("worker message protocol loop exited with pending requests",
                  {{"pending_acks", pending_acks}, {"pending_responses", pending_responses}});
    }
    for (auto& p : failed) {
      p.done(tl::unexpected(
          ActionLoss{p.acked_at ? ActionLoss::Stage::NoResult : ActionLoss::Stage::NoAck}));
    }
  }
};

}  // namespace detail

namespace {

void finish_with_result(std::uint64_t delivery_id, detail::Pending pending,
                        messages::ActionResult result, Instant received) {
  if (result.withheld()) {
    logger.debug("action withheld by the worker", {{"delivery_id", delivery_id}});
    pending.done(tl::unexpected(ActionLoss{ActionLoss::Stage::Withheld}));
    return;
  }
  const auto worker_ns = result.worker_end_ns() >= result.worker_start_ns()
                             ? result.worker_end_ns() - result.worker_start_ns()
                             : 0;
  logger.trace(
      "action completed",
      {{"delivery_id", delivery_id},
       {"ack_latency_us",
        saturating_count<std::chrono::microseconds>(*pending.acked_at, pending.start)},
       {"round_trip_ms", saturating_count<std::chrono::milliseconds>(received, pending.start)},
       {"worker_duration_ms", worker_ns / 1'000'000}});
  pending.done(std::move(result));
}

}  // namespace

std::string ActionLoss::debug() const {
  switch (stage) {
    case Stage::NotHandedOver:
      return "NotHandedOver";
    case Stage::NoAck:
      return "NoAck";
    case Stage::NoResult:
      return "NoResult";
    case Stage::Withheld:
      return "Withheld";
  }
  return "NotHandedOver";
}

std::string MessageError::message() const {
  switch (kind) {
    case Kind::Io:
      return "io: " + detail;
    case Kind::Decode:
      return "decode: " + detail;
    case Kind::Encode:
      return "encode: " + detail;
    case Kind::ChannelClosed:
      return "channel closed";
  }
  return "channel closed";
}

std::string MessageError::debug() const {
  switch (kind) {
    case Kind::Io:
      return "Io(" + detail + ")";
    case Kind::Decode:
      return "Decode(" + detail + ")";
    case Kind::Encode:
      return "Encode(" + detail + ")";
    case Kind::ChannelClosed:
      return "ChannelClosed";
  }
  return "ChannelClosed";
}

ChannelPair make_channels() {
  auto [to_tx, to_rx] = task_kit::make_queue<Envelope>(channel_capacity);
  auto [from_tx, from_rx] = task_kit::make_queue<Envelope>(channel_capacity);
  auto gate = std::make_shared<OutgoingGate>();
  task_kit::CancellationToken stream_end;
  return ChannelPair{Channels{std::move(to_tx), std::move(from_rx), gate, stream_end},
                     std::move(to_rx), std::move(from_tx), gate, stream_end};
}

bool OutgoingGate::may_leave(const Envelope& envelope) {
  if (envelope.kind() != messages::MESSAGE_KIND_ACTION_DISPATCH) return true;
  std::shared_ptr<detail::SharedState> state;
  {
    std::lock_guard lock(mutex_);
    state = state_.lock();
  }
  if (!state) return true;
  const std::uint64_t id = envelope.delivery_id();
  LeaveCheck check;
  {
    std::lock_guard lock(state->mutex);
    auto it = state->pending.find(id);
    // Answered already (the protocol closed): what the writer does with it no longer matters.
    if (it == state->pending.end() || !it->second.may_leave) return true;
    check = it->second.may_leave;
  }
  if (check()) return true;
  std::optional<detail::Pending> withheld;
  {
    std::lock_guard lock(state->mutex);
    auto it = state->pending.find(id);
    if (it == state->pending.end()) return false;
    withheld = std::move(it->second);
    state->pending.erase(it);
  }
  state->changed.notify_all();
  logger.debug("action withheld as it was leaving", {{"delivery_id", id}});
  withheld->done(tl::unexpected(ActionLoss{ActionLoss::Stage::Withheld}));
  return false;
}

Sender::Sender(task_kit::Sender<Envelope> to_worker, std::shared_ptr<detail::SharedState> s)
    : to_worker_(std::move(to_worker)), state_(std::move(s)) {}
Sender::~Sender() = default;

void Sender::send_action(const messages::ActionDispatch& dispatch, Completion done,
                         const task_kit::CancellationToken& token, LeaveCheck may_leave) {
  const std::uint64_t id = next_delivery_id_.fetch_add(1);
  const Instant start = std::chrono::steady_clock::now();
  logger.trace("sending action to worker", {{"module", dispatch.module_name()},
                                            {"function", dispatch.action_name()},
                                            {"delivery_id", id}});
  {
    std::unique_lock lock(state_->mutex);
    if (state_->closed) {
      lock.unlock();
      done(tl::unexpected(ActionLoss{ActionLoss::Stage::NotHandedOver}));
      return;
    }
    state_->pending.emplace(
        id, detail::Pending{start, false, {}, {}, std::move(done), std::move(may_leave)});
  }
  Envelope envelope;
  envelope.set_delivery_id(id);
  envelope.set_partition_id(0);
  envelope.set_kind(messages::MESSAGE_KIND_ACTION_DISPATCH);
  envelope.set_payload(dispatch.SerializeAsString());
  const bool queued = send_envelope(std::move(envelope), token);

  std::optional<detail::Pending> failed;
  ActionLoss loss{ActionLoss::Stage::NotHandedOver};
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->pending.find(id);
    if (it == state_->pending.end()) return;  // answered already
    if (!queued) {
      failed = std::move(it->second);
      state_->pending.erase(it);
    } else if (state_->closed) {
      // Queued, but the protocol closed meanwhile: the worker may have it.
      loss = ActionLoss{ActionLoss::Stage::NoAck};
      failed = std::move(it->second);
      state_->pending.erase(it);
    } else {
      it->second.sent = true;
    }
  }
  if (failed) {
    state_->changed.notify_all();
    failed->done(tl::unexpected(loss));
  }
}

bool Sender::send_envelope(Envelope envelope, const task_kit::CancellationToken& token) {
  return to_worker_.send(std::move(envelope), token).has_value();
}

std::size_t Sender::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->pending.size();
}

bool Sender::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

bool Sender::gone() const {
  return to_worker_.is_closed() || closed();
}

bool Sender::wait_idle(task_kit::Deadline deadline,
                       const task_kit::CancellationToken& token) const {
  task_kit::CancelCallback wake(token, [this] {
    std::lock_guard lock(state_->mutex);
    state_->changed.notify_all();
  });
  std::unique_lock lock(state_->mutex);
  auto idle = [&] { return state_->closed || state_->pending.empty(); };
  auto done = [&] { return idle() || token.is_cancelled(); };
  if (deadline.is_never()) {
    state_->changed.wait(lock, done);
  } else {
    state_->changed.wait_until(lock, deadline.time(), done);
  }
  return idle();
}

Loop::Loop(task_kit::Receiver<Envelope> from_worker, std::shared_ptr<detail::SharedState> s)
    : from_worker_(std::move(from_worker)), state_(std::move(s)) {}
Loop::Loop(Loop&&) noexcept = default;
Loop::~Loop() {
  if (state_) state_->close();
}

tl::expected<void, MessageError> Loop::run(const task_kit::CancellationToken& token) {
  auto result = pump(token);
  if (!result) {
    logger.error("worker message protocol loop exited", {{"err", result.error().debug()}});
  }
  state_->close();
  state_.reset();
  from_worker_ = task_kit::Receiver<Envelope>();  // the bridge's inbound pipe stops
  return result;
}

tl::expected<void, MessageError> Loop::pump(const task_kit::CancellationToken& token) {
  for (;;) {
    auto envelope = from_worker_.recv(token);
    if (!envelope) return {};  // the worker's stream ended, or shutdown
    const int kind = envelope->kind();
    if (kind == messages::MESSAGE_KIND_HEARTBEAT) {
      logger.trace("heartbeat", {{"delivery", envelope->delivery_id()}});
    } else if (kind == messages::MESSAGE_KIND_ACK) {
      auto ack = proto::decode<messages::Ack>(envelope->payload());
      if (!ack)
        return tl::unexpected(MessageError{MessageError::Kind::Decode, ack.error().message()});
      const std::uint64_t id = ack->acked_delivery_id();
      std::optional<std::pair<detail::Pending, std::pair<messages::ActionResult, Instant>>> ready;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) {
          logger.warn("ACK after protocol closed", {{"delivery", id}});
          continue;
        }
        auto it = state_->pending.find(id);
        if (it == state_->pending.end() || it->second.acked_at) {
          logger.warn("unexpected ACK", {{"delivery", id}});
          continue;
        }
        it->second.acked_at = std::chrono::steady_clock::now();
        if (it->second.early_result) {
          auto early = std::move(*it->second.early_result);
          ready.emplace(std::move(it->second), std::move(early));
          state_->pending.erase(it);
        }
      }
      if (ready) {
        state_->changed.notify_all();
        finish_with_result(id, std::move(ready->first), std::move(ready->second.first),
                           ready->second.second);
      }
    } else if (kind == messages::MESSAGE_KIND_ACTION_RESULT) {
      auto result = proto::decode<messages::ActionResult>(envelope->payload());
      if (!result) {
        return tl::unexpected(MessageError{MessageError::Kind::Decode, result.error().message()});
      }
      const std::uint64_t id = envelope->delivery_id();
      const Instant received = std::chrono::steady_clock::now();
      std::optional<detail::Pending> ready;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) {
          logger.warn("response after protocol closed", {{"delivery", id}});
          continue;
        }
        auto it = state_->pending.find(id);
        if (it == state_->pending.end() || it->second.early_result) {
          logger.warn("orphan response", {{"delivery", id}});
          continue;
        }
        if (it->second.acked_at) {
          ready = std::move(it->second);
          state_->pending.erase(it);
        } else {
          it->second.early_result.emplace(std::move(*result), received);
        }
      }
      if (ready) {
        state_->changed.notify_all();
        finish_with_result(id, std::move(*ready), std::move(*result), received);
      }
    } else {
      logger.warn("unhandled message kind", {{"other", kind_name(kind)}});
    }
  }
}

Setup setup(Channels channels) {
  auto state = std::make_shared<detail::SharedState>();
  if (channels.gate) {
    std::lock_guard lock(channels.gate->mutex_);
    channels.gate->state_ = state;
  }
  return Setup{std::make_shared<Sender>(std::move(channels.to_worker), state),
               Loop(std::move(channels.from_worker), state)};
}

}  // namespace trelvon::worker_message_protocol
