/*
 * Tracks the actions in flight to one worker in a table keyed by delivery id, shared under one
 * mutex by the sender, the inbound loop and, weakly, the outgoing gate. `send_action` registers an
 * entry before queueing its envelope, and `pump` completes it once both the Ack and the result
 * have come, in either order. A refusal at the gate, an oversized envelope, a failed queueing or
 * `close` takes the entry out instead. Whoever moves an entry out of the table runs its `done`
 * after releasing the mutex, so it runs once. The same state holds the estimate of the worker's
 * clock offset, from which limits are stamped.
 */
#include <trelvon/proto/python_value.pb.h>
#include <trelvon/log/log.hpp>
#include <trelvon/proto/message_limit.hpp>
#include <trelvon/worker_message_protocol/protocol.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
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
    case messages::MESSAGE_KIND_CALL_LIMIT_REQUEST:
      return "CallLimitRequest";
    case messages::MESSAGE_KIND_CALL_LIMITS:
      return "CallLimits";
    default:
      return "Unspecified";
  }
}

// Clamps a negative span to 0 and drops fractions of the unit: 1999 us counted in milliseconds
// gives 1.
template <typename D>
std::int64_t saturating_count(Instant later, Instant earlier) {
  if (later < earlier) return 0;
  return std::chrono::duration_cast<D>(later - earlier).count();
}

std::int64_t nanos_of(Instant t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Appends a varint field to an encoded message: a later occurrence of a scalar field takes the
// place of an earlier one (proto3), so the dispatch is not copied to stamp it.
void append_varint_field(std::string& out, std::uint32_t field, std::uint64_t value) {
  // Writes seven bits per byte, lowest first, with the high bit set on all but the last byte: 300
  // becomes 0xAC 0x02.
  const auto varint = [&out](std::uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<char>(v));
  };
  // The low three bits of the tag are the wire type, and 0 means varint. Field 13 gives the single
  // byte 0x68, field 14 gives 0x70.
  varint(std::uint64_t{field} << 3);
  varint(value);
}

// These numbers must match the dispatch message's schema, because the fields are appended as raw
// bytes and the compiler cannot check them. The first carries wall-clock microseconds, the second
// nanoseconds on the worker's clock.
constexpr std::uint32_t lapse_at_us_field = 13;
constexpr std::uint32_t begin_by_ns_field = 14;
// The drift allowed between the two clocks: 500 ppm, the most NTP slews a clock.
constexpr std::int64_t drift_divisor = 2000;

}  // namespace

namespace detail {

// One action in flight. Its fields are read and changed under the state's mutex while it sits in
// the table; once moved out it belongs to the thread that took it, which must run `done`.
struct Pending {
  Instant start;
  bool sent = false;  // the envelope is in the to-worker queue
  // Empty until the first Ack; a set value is also how a repeated Ack is recognised.
  std::optional<Instant> acked_at;
  // A result that came before its Ack, kept with its own arrival time so that the logged round
  // trip does not include the wait for the Ack.
  std::optional<std::pair<messages::ActionResult, Instant>> early_result;
  Completion done;
  LeaveCheck may_leave;
  CallLimit limit;
};

// A limit as it goes into a dispatch: the field and its value.
struct Stamp {
  std::uint32_t field;
  std::uint64_t value;
};

// The mutex is not recursive, so `done`, `may_leave` and `limit` are called with it released: a
// completion may itself send another action or ask `pending()`.
struct SharedState {
  std::mutex mutex;
  // Notified after an entry leaves the table or the protocol closes, the two changes that
  // `wait_idle` waits for.
  std::condition_variable changed;
  bool closed = false;
  std::unordered_map<std::uint64_t, Pending> pending;

  // The worker's clock (see the banner), under the mutex.
  bool clock_known = false;
  std::int64_t offset_ns = 0;  // worker clock less the node's steady clock: a lower bound
  Instant offset_at;           // when `offset_ns` was last measured

  // Under the mutex: the offset's lower bound at `at`, lowered by the drift since.
  std::int64_t offset_now(Instant at) const {
    // Time before the last measurement counts as no drift. With an offset of 5 ms measured 60 s
    // ago, the drift is 60 s / 2000 = 30 ms and the bound becomes -25 ms.
    const std::int64_t since = at > offset_at ? nanos_of(at) - nanos_of(offset_at) : 0;
    return offset_ns - since / drift_divisor;
  }
  // Under the mutex: the worker read `worker_ns` on its clock no later than `received`.
  void observe(std::uint64_t worker_ns, Instant received) {
    // A zero reading means that the message carried no clock. Without a first sample from `setup`
    // there is no bound to improve, so later readings are ignored too.
    if (!clock_known || worker_ns == 0) return;
    // Transit time can only make the sample too small. If the true offset is 1000, a worker
    // reading 1500 at node time 500 that is received at 520 gives 980, still a lower bound.
    const std::int64_t sample = static_cast<std::int64_t>(worker_ns) - nanos_of(received);
    // The old bound is lowered to `received` before the comparison, so `offset_at` must be moved
    // afterwards; moved first, the elapsed drift would be lost. A slow message with a poor sample
    // does not replace a better bound.
    offset_ns = std::max(offset_now(received), sample);
    offset_at = std::max(offset_at, received);
  }
  // Under the mutex: `limit` as the worker reads it (1: already passed, or none).
  Stamp stamp(std::optional<Instant> limit) const {
    const Instant now = std::chrono::steady_clock::now();
    if (clock_known) {
      if (!limit) return {begin_by_ns_field, 1};
      std::int64_t at = 0;
      // A far-off limit plus a positive offset can exceed 64 bits and is then held at the maximum
      // instead of wrapping into the past.
      if (__builtin_add_overflow(nanos_of(*limit), offset_now(now), &at)) {
        at = offset_ns > 0 ? std::numeric_limits<std::int64_t>::max() : 1;
      }
      // Sums below 1 become 1, an instant long past, since a negative value cast to unsigned would
      // read as a limit in the far future.
      return {begin_by_ns_field, at > 1 ? static_cast<std::uint64_t>(at) : 1};
    }
    if (!limit || *limit <= now) return {lapse_at_us_field, 1};
    // The steady clock's instant means nothing to the worker, so the time left is carried over to
    // the wall clock: 2.5 s left at wall time 1,000,000,000 us gives 1,002,500,000. Truncating to
    // microseconds rounds towards an earlier limit.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(*limit - now).count();
    const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    std::int64_t at = 0;
    if (__builtin_add_overflow(wall, left, &at)) at = std::numeric_limits<std::int64_t>::max();
    return {lapse_at_us_field, wall > 0 ? static_cast<std::uint64_t>(at) : 1};
  }

  // Closes the protocol: every action already handed over fails with its loss. Actions whose
  // envelope is still being queued are finished by their sender.
  void close() {
    // Entries are collected under the lock and completed after it. Setting `closed` in the same
    // locked section means that `send_action` either registered in time to be seen here or finds
    // the protocol closed.
    std::vector<Pending> failed;
    std::size_t pending_acks = 0;
    std::size_t pending_responses = 0;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
      for (auto it = pending.begin(); it != pending.end();) {
        // Its sender is still between registering and marking it sent. It will see `closed` when
        // it takes the lock again and run `done` itself, so taking the entry here would hide from
        // it whether the queueing succeeded.
        if (!it->second.sent) {
          ++it;
          continue;
        }
        // An action with neither Ack nor result counts in both totals, an acknowledged one only as
        // a missing response, and one with a held result only as a missing Ack.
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
      // A result still held for want of its Ack is dropped here, and the action fails with
      // `NoAck`.
      p.done(tl::unexpected(
          ActionLoss{p.acked_at ? ActionLoss::Stage::NoResult : ActionLoss::Stage::NoAck}));
    }
  }
};

}  // namespace detail

namespace {

// Expects an entry already removed from the table and with `acked_at` set, since the latency below
// dereferences it; both callers in `pump` ensure this. Must be called without the mutex, as it
// runs `done`.
void finish_with_result(std::uint64_t delivery_id, detail::Pending pending,
                        messages::ActionResult result, Instant received) {
  if (result.withheld()) {
    logger.debug("action withheld by the worker", {{"delivery_id", delivery_id}});
    pending.done(tl::unexpected(ActionLoss{ActionLoss::Stage::Withheld}));
    return;
  }
  // The times are unsigned, so an end before the start would wrap to a huge duration; it is logged
  // as 0.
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
  // Reached only by a value outside the enum, which the switch does not cover.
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

// Crosses two bounded queues so that each side gets one sending and one receiving end. The gate
// handed to both sides is the same object; it lets everything pass until `setup` links it to a
// protocol state.
ChannelPair make_channels() {
  auto [to_tx, to_rx] = task_kit::make_queue<Envelope>(channel_capacity);
  auto [from_tx, from_rx] = task_kit::make_queue<Envelope>(channel_capacity);
  auto gate = std::make_shared<OutgoingGate>();
  task_kit::CancellationToken stream_end;
  return ChannelPair{Channels{std::move(to_tx), std::move(from_rx), gate, stream_end},
                     std::move(to_rx), std::move(from_tx), gate, stream_end};
}

// Looks the action up, runs its check unlocked, then looks it up again, because the protocol may
// close and finish the action while the check runs.
bool OutgoingGate::may_leave(const Envelope& envelope) {
  if (envelope.kind() != messages::MESSAGE_KIND_ACTION_DISPATCH) return true;
  std::shared_ptr<detail::SharedState> state;
  {
    // Guards only the link that `setup` writes. It is released before the state's mutex is taken,
    // so the two are never held together here.
    std::lock_guard lock(mutex_);
    state = state_.lock();
  }
  // Not linked yet, or the sender and the loop have both let go of the state: there is no action
  // left to withhold.
  if (!state) return true;
  const std::uint64_t id = envelope.delivery_id();
  LeaveCheck check;
  {
    std::lock_guard lock(state->mutex);
    auto it = state->pending.find(id);
    // Answered already (the protocol closed): what the writer does with it no longer matters.
    if (it == state->pending.end() || !it->second.may_leave) return true;
    // A copy, because another thread may erase the entry, and its function with it, once the lock
    // is released.
    check = it->second.may_leave;
  }
  if (check()) return true;
  std::optional<detail::Pending> withheld;
  {
    std::lock_guard lock(state->mutex);
    auto it = state->pending.find(id);
    // Another thread has run `done` in the meantime. The envelope still must not go out, since the
    // check refused it.
    if (it == state->pending.end()) return false;
    withheld = std::move(it->second);
    state->pending.erase(it);
  }
  state->changed.notify_all();
  logger.debug("action withheld as it was leaving", {{"delivery_id", id}});
  withheld->done(tl::unexpected(ActionLoss{ActionLoss::Stage::Withheld}));
  return false;
}

namespace {
// The answer to an action whose envelope exceeds the message limit: a "ValueError" outcome
// naming the size, with the dispatch's metadata, as if the worker had answered it.
messages::ActionResult oversized_result(const messages::ActionDispatch& dispatch,
                                        const std::string& text) {
  python_value::ActionOutcome outcome;
  auto* exception = outcome.mutable_exception();
  exception->set_type_id("ValueError");
  exception->mutable_details()->mutable_primitive_value()->set_string_value(text);
  messages::ActionResult result;
  result.set_metadata(dispatch.metadata());
  // The metadata and the encoded outcome fill the same fields that a worker's result would, so the
  // caller's completion needs no separate path for this case.
  result.set_payload(outcome.SerializeAsString());
  return result;
}
}  // namespace

Sender::Sender(task_kit::Sender<Envelope> to_worker, std::shared_ptr<detail::SharedState> s)
    : to_worker_(std::move(to_worker)), state_(std::move(s)) {}
Sender::~Sender() = default;

void Sender::send_action(const messages::ActionDispatch& dispatch, Completion done,
                         const task_kit::CancellationToken& token, LeaveCheck may_leave,
                         CallLimit limit) {
  // Ids start at 1 and are unique across threads; one is used up even when the action then fails
  // to leave.
  const std::uint64_t id = next_delivery_id_.fetch_add(1);
  const Instant start = std::chrono::steady_clock::now();
  logger.trace("sending action to worker", {{"module", dispatch.module_name()},
                                            {"function", dispatch.action_name()},
                                            {"delivery_id", id}});
  {
    std::unique_lock lock(state_->mutex);
    if (state_->closed) {
      // `done` may call back into this sender, which would deadlock on a mutex still held.
      lock.unlock();
      done(tl::unexpected(ActionLoss{ActionLoss::Stage::NotHandedOver}));
      return;
    }
    // Registered before the envelope is queued, or a quick Ack could arrive and find no entry.
    // `limit` is copied, not moved, because it is called again below and the stored copy answers
    // the worker's later requests.
    state_->pending.emplace(
        id, detail::Pending{start, false, {}, {}, std::move(done), std::move(may_leave), limit});
  }
  Envelope envelope;
  envelope.set_delivery_id(id);
  envelope.set_partition_id(0);
  envelope.set_kind(messages::MESSAGE_KIND_ACTION_DISPATCH);
  envelope.set_payload(dispatch.SerializeAsString());
  if (limit) {
    // The limit is asked before the lock is taken, as it is the caller's code; the lock is needed
    // only to read the clock offset.
    const auto until = limit();
    detail::Stamp stamp{};
    {
      std::lock_guard lock(state_->mutex);
      stamp = state_->stamp(until);
    }
    append_varint_field(*envelope.mutable_payload(), stamp.field, stamp.value);
  }
  // Measured after the stamp is appended, so its bytes count too. A message of exactly the maximum
  // size passes.
  if (const std::size_t bytes = envelope.ByteSizeLong(); bytes > proto::max_message_bytes) {
    // The worker's stream could not carry it (its end would lose every other action of the
    // worker): the action fails alone, answered here as the worker answers a result too large.
    std::optional<detail::Pending> answered;
    {
      std::lock_guard lock(state_->mutex);
      if (auto it = state_->pending.find(id); it != state_->pending.end()) {
        answered = std::move(it->second);
        state_->pending.erase(it);
      }
    }
    if (!answered) return;  // answered already: the protocol closed
    state_->changed.notify_all();
    const std::string text = fmt::format(
        "action call {} is {} bytes once encoded, over the {}-byte message limit of a "
        "worker",
        dispatch.action_name(), bytes, proto::max_message_bytes);
    logger.warn("action call too large for a worker's message; failing it",
                {{"function", dispatch.action_name()}, {"bytes", bytes}, {"delivery_id", id}});
    answered->done(oversized_result(dispatch, text));
    return;
  }
  // May block on a full queue. The mutex is free meanwhile, so the loop can go on completing other
  // actions, and even this one, before the call returns.
  const bool queued = send_envelope(std::move(envelope), token);

  std::optional<detail::Pending> failed;
  ActionLoss loss{ActionLoss::Stage::NotHandedOver};
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->pending.find(id);
    // The gate may have withheld the action, or the loop completed it, between queueing and this
    // lock. The missing entry shows that `done` has been taken care of.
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
      // From here on `close` is responsible for failing the action; until now that was this call's
      // task.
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

bool Sender::try_send_envelope(Envelope envelope) {
  // Never waits, which lets the loop answer the worker without stalling its own reading on a full
  // outbound queue.
  return to_worker_.try_send(std::move(envelope)).has_value();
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
  // Cancelling the token does not by itself wake the condition variable. Taking the mutex before
  // notifying keeps the wake-up from falling between a waiter's test and its sleep. Declared
  // before `lock`, the callback is also destroyed after the mutex is released, so one still
  // waiting for the mutex can finish.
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
  // Asked again under the lock, so a wait that ends through the deadline or the token still
  // returns true if the protocol happens to be idle by then.
  return idle();
}

Loop::Loop(task_kit::Receiver<Envelope> from_worker, std::shared_ptr<detail::SharedState> s,
           std::weak_ptr<Sender> replies)
    : from_worker_(std::move(from_worker)), state_(std::move(s)), replies_(std::move(replies)) {}
// Moving empties the source's `state_`, so destroying the moved-from loop does not close the
// protocol.
Loop::Loop(Loop&&) noexcept = default;
Loop::~Loop() {
  // Empty after a move or a finished `run`. Otherwise the loop was never run to its end, and
  // waiting actions would get no answer without this.
  if (state_) state_->close();
}

// For one call only: it gives up the state on the way out. Closing comes before the receiver is
// dropped, so the pending completions have run before the bridge sees its inbound queue end.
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

// Handles one envelope at a time on the loop's thread. An Ack, result or limit request that does
// not decode ends the loop with an error; an unknown kind or an unmatched id is logged and
// skipped.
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
      // An Ack names its action inside the payload, whereas a result carries the id on its
      // envelope.
      const std::uint64_t id = ack->acked_delivery_id();
      std::optional<std::pair<detail::Pending, std::pair<messages::ActionResult, Instant>>> ready;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) {
          logger.warn("ACK after protocol closed", {{"delivery", id}});
          continue;
        }
        auto it = state_->pending.find(id);
        // An id that is no longer pending, or a second Ack. Leaving here also keeps such a message
        // from feeding the clock estimate.
        if (it == state_->pending.end() || it->second.acked_at) {
          logger.warn("unexpected ACK", {{"delivery", id}});
          continue;
        }
        it->second.acked_at = std::chrono::steady_clock::now();
        state_->observe(ack->clock_ns(), *it->second.acked_at);
        // The result came first and has waited for this Ack, so the action is now complete.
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
        // An id no longer pending, or a second result before the Ack; the first one held is kept.
        if (it == state_->pending.end() || it->second.early_result) {
          logger.warn("orphan response", {{"delivery", id}});
          continue;
        }
        // `result` is moved in just one of the two cases: into the entry when the Ack is
        // outstanding, or below, after the lock, when `ready` was set.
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
    } else if (kind == messages::MESSAGE_KIND_CALL_LIMIT_REQUEST) {
      // Read before decoding: the sooner after arrival the time is taken, the closer the clock
      // sample comes to the true offset.
      const Instant received = std::chrono::steady_clock::now();
      auto request = proto::decode<messages::CallLimitRequest>(envelope->payload());
      if (!request) {
        return tl::unexpected(MessageError{MessageError::Kind::Decode, request.error().message()});
      }
      answer_limits(*request, received);
    } else {
      logger.warn("unhandled message kind", {{"other", kind_name(kind)}});
    }
  }
}

// Works in three steps: copy the limits under the lock, call them without it, then stamp the
// answers under it again. The request's own clock reading is taken in first, so the answers use
// the newest offset.
void Loop::answer_limits(const messages::CallLimitRequest& request, Instant received) {
  // An action the node no longer has in hand (answered, or withheld as it left) must not begin.
  std::vector<std::pair<std::uint64_t, CallLimit>> asked;
  asked.reserve(static_cast<std::size_t>(request.delivery_ids_size()));
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->observe(request.clock_ns(), received);
    // A request about no call: the worker's clock alone, sent while nothing else carried it.
    if (request.delivery_ids_size() == 0) return;
    for (const std::uint64_t id : request.delivery_ids()) {
      auto it = state_->pending.find(id);
      // An id that is not pending and an action sent without a limit both give an empty function,
      // which is answered as 1, already passed.
      asked.emplace_back(id, it == state_->pending.end() ? CallLimit() : it->second.limit);
    }
  }
  std::vector<std::optional<Instant>> limits;
  limits.reserve(asked.size());
  for (const auto& [id, limit] : asked) {
    limits.push_back(limit ? limit() : std::nullopt);
  }
  messages::CallLimits answer;
  {
    std::lock_guard lock(state_->mutex);
    for (std::size_t i = 0; i < asked.size(); ++i) {
      // The two lists are parallel: the instant at index i belongs to the id at index i, so both
      // must be added for each id asked, in the request's order.
      answer.add_delivery_ids(asked[i].first);
      answer.add_begin_by_ns(state_->stamp(limits[i]).value);
    }
  }
  Envelope envelope;
  envelope.set_kind(messages::MESSAGE_KIND_CALL_LIMITS);
  envelope.set_payload(answer.SerializeAsString());
  auto replies = replies_.lock();
  // A full queue: the worker is not reading; it asks again.
  if (!replies || !replies->try_send_envelope(std::move(envelope))) {
    logger.debug("call limits not sent: the worker's queue is full", {{"calls", asked.size()}});
  }
}

Setup setup(Channels channels) {
  auto state = std::make_shared<detail::SharedState>();
  if (channels.worker_clock) {
    state->clock_known = true;
    // Written without the mutex, as no other thread can see the state yet. This first sample is
    // what makes later readings count.
    state->offset_ns = static_cast<std::int64_t>(channels.worker_clock->worker_ns) -
                       nanos_of(channels.worker_clock->received);
    state->offset_at = channels.worker_clock->received;
  }
  if (channels.gate) {
    // The stream's writer may already be asking the gate, so the link is set under the gate's own
    // mutex.
    std::lock_guard lock(channels.gate->mutex_);
    channels.gate->state_ = state;
  }
  auto sender = std::make_shared<Sender>(std::move(channels.to_worker), state);
  // The caller gets the owning pointer to the sender; the loop's is weak, and its limit answers
  // stop once the sender is gone.
  return Setup{sender, Loop(std::move(channels.from_worker), state, sender)};
}

}  // namespace trelvon::worker_message_protocol
