// The node's end of the envelope stream with one attached worker: numbers each action sent with
// a delivery id, and matches the worker's `Ack` and `ActionResult` envelopes back to it.
//
//   auto [sender, loop] = setup(std::move(channels));      // channels from the worker bridge
//   worker_thread = run `loop.run(worker_token)`;           // the worker's protocol task
//   sender->send_action(std::move(dispatch), [](ActionOutcome outcome) { ... });
//
// An action's outcome is its `ActionResult`, taken only after the worker acknowledged the
// dispatch (a result that arrives first is held until its `Ack`), or a loss: not handed over
// (the protocol was closed, or the to-worker queue refused the envelope) or handed over (the
// protocol closed before the `Ack`, or between `Ack` and result). There is no time limit: an
// action the worker never answers waits until the protocol closes.
//
// Lifecycle: the protocol is open from `setup` until `Loop::run` returns (the from-worker queue
// closed, a malformed `Ack`/`ActionResult`, or the token cancelled) or the `Loop` is destroyed
// unrun. Closing fails every pending action with its loss; later `send_action` calls fail at
// once as not handed over.
//
// The last step: the stream's writer asks the channels' `OutgoingGate` about each envelope just
// before writing it to the worker. An action sent with a leave check (`send_action`'s `may_leave`)
// that the check now refuses is withheld there: it is not written, and the action fails with its
// loss `Withheld` (never handed over, nothing of it ran). A check made before the envelope waited
// in the queues (a freeze, a slow worker stream) is thereby made again as it leaves. The worker
// itself answers a dispatch whose limit had passed when it would have begun with a result marked
// `withheld`: after its `Ack`, the action fails with the same loss `Withheld` (nothing of it
// ran).
//
// Limits: an action sent with a `CallLimit` carries, in its dispatch, the instant from which the
// worker must not begin it. The limit is asked as the envelope is made, and again each time the
// worker asks about the action while it waits there (`CallLimitRequest`, answered at once with
// `CallLimits`, from the loop): so a call waits in its worker for as long as its node holds its
// lock, and no longer. Instants go to the worker on its own clock: the protocol measures the
// worker's clock against the node's steady clock from what the worker reports of it (its hello,
// each `Ack`, each request: the worker read its clock no later than the node received the
// message) and keeps the largest such lower bound of the offset, lowered by 500 ppm of the time
// since (the clocks' drift), so that an instant sent is never later on the worker's clock than
// on the node's. An idle worker sends its clock alone each minute (a request about no call,
// which gets no answer), so the lowering stays within 30 ms however long it was idle. A worker that
// reports no clock (its hello has none) gets the instant on the node's wall clock (`lapse_at_us`),
// as before, and is never asked about limits.
//
// Threads: `Sender` is shared and thread-safe. A completion runs exactly once: on the calling
// thread when the action is not handed over, otherwise on the loop's thread (or on the thread
// that closes the protocol). Completions must not block for long: they hold up the worker's
// inbound stream. Nothing is called after `run` has returned and every pending completion ran.
#pragma once

#include <trelvon/proto/messages.pb.h>
#include <trelvon/proto/decode.hpp>
#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/queue.hpp>

#include <tl/expected.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace trelvon::worker_message_protocol {

using Envelope = messages::Envelope;

// Envelopes buffered per direction per worker.
inline constexpr std::size_t channel_capacity = 64;

namespace detail {
struct SharedState;
}
struct Channels;
struct Setup;

// Asked by the worker stream's writer about each envelope just before it is written (see the
// banner). Threads: any; the check runs on the caller's thread, outside the protocol's lock.
class OutgoingGate {
 public:
  // False when the envelope is an action dispatch whose leave check refuses it now: the action
  // has then failed with `Withheld`, and the envelope must not be written.
  [[nodiscard]] bool may_leave(const Envelope& envelope);

 private:
  friend Setup setup(Channels channels);
  std::mutex mutex_;
  std::weak_ptr<detail::SharedState> state_;
};

// A reading of the worker's clock (`WorkerHello.clock_ns`) and when the node received it.
struct ClockSample {
  std::uint64_t worker_ns = 0;
  std::chrono::steady_clock::time_point received;
};

// What the worker bridge hands to the spawner for one attached worker.
struct Channels {
  task_kit::Sender<Envelope> to_worker;
  task_kit::Receiver<Envelope> from_worker;
  // Shared with the writer of the worker's stream; may be null (nothing is withheld).
  std::shared_ptr<OutgoingGate> gate = nullptr;
  // Cancelled by the node once the worker's process is gone: the bridge then ends the worker's
  // stream itself, whoever still holds the connection (a process the worker started).
  task_kit::CancellationToken stream_end = {};
  // The worker's clock as its hello reported it; nothing: it reports none (see the banner).
  std::optional<ClockSample> worker_clock = std::nullopt;
};

// Makes the two bounded queues of one worker: the bridge keeps the other ends.
struct ChannelPair {
  Channels protocol_side;
  task_kit::Receiver<Envelope> to_worker;  // drained into the worker's stream
  task_kit::Sender<Envelope> from_worker;  // fed from the worker's stream
  std::shared_ptr<OutgoingGate> gate;      // asked by that stream's writer
  task_kit::CancellationToken stream_end;  // the protocol side's: ends that stream
};
[[nodiscard]] ChannelPair make_channels();

// Why an action got no result.
// Withheld: refused by its leave check at the last step, or answered `withheld` by the worker
// (see the banner); nothing of it ran.
struct ActionLoss {
  enum class Stage : std::uint8_t { NotHandedOver, NoAck, NoResult, Withheld };
  Stage stage;
  [[nodiscard]] bool handed_over() const {
    return stage != Stage::NotHandedOver && stage != Stage::Withheld;
  }
  // "NotHandedOver" | "NoAck" | "NoResult" | "Withheld"
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const ActionLoss&, const ActionLoss&) = default;
};

using ActionOutcome = tl::expected<messages::ActionResult, ActionLoss>;
using Completion = std::function<void(ActionOutcome)>;
// Asked as the action's envelope leaves the node: false withholds it.
using LeaveCheck = std::function<bool()>;
// Asked as the action's envelope is made, and on the loop's thread each time the worker asks
// (must not block): the instant, on the node's steady clock, before which the action may begin;
// nothing: it must not begin (its lock is no longer held).
using CallLimit = std::function<std::optional<std::chrono::steady_clock::time_point>()>;

// The inbound loop's error. The loop itself only produces `Decode`.
struct MessageError {
  enum class Kind : std::uint8_t { Io, Decode, Encode, ChannelClosed };
  Kind kind;
  std::string detail;  // the cause's text (Decode: the decoder's message)
  // "decode: <cause>" and so on; "channel closed"
  [[nodiscard]] std::string message() const;
  // "Decode(<cause>)" | "ChannelClosed"
  [[nodiscard]] std::string debug() const;
};

class Sender {
 public:
  explicit Sender(task_kit::Sender<Envelope> to_worker, std::shared_ptr<detail::SharedState> s);
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Registers the action, queues its envelope (waiting while the to-worker queue is full, until
  // `token` is cancelled) and returns. `done` runs once with the outcome (see the banner).
  // The dispatch is encoded before the call returns. `may_leave`, when set, is asked by the
  // channels' gate as the envelope leaves; `limit`, when set, gives the dispatch its limit
  // (see the banner).
  void send_action(const messages::ActionDispatch& dispatch, Completion done,
                   const task_kit::CancellationToken& token = {}, LeaveCheck may_leave = nullptr,
                   CallLimit limit = nullptr);

  // Queues one envelope, waiting while the queue is full; fails only when the queue is closed
  // or the token is cancelled.
  [[nodiscard]] bool send_envelope(Envelope envelope, const task_kit::CancellationToken& token);

  // Actions registered and not yet answered or failed.
  [[nodiscard]] std::size_t pending() const;
  // The protocol has closed: nothing more will be answered.
  [[nodiscard]] bool closed() const;
  // Nothing sent from now on reaches the worker: the protocol has closed, or the to-worker
  // queue refuses envelopes (the stream's writer has ended, which may be noticed before the
  // protocol closes).
  [[nodiscard]] bool gone() const;
  // Waits until no action is pending or the protocol closed (true), or the deadline passed or
  // the token was cancelled (false).
  [[nodiscard]] bool wait_idle(task_kit::Deadline deadline,
                               const task_kit::CancellationToken& token = {}) const;

  // Queues one envelope if there is room now.
  [[nodiscard]] bool try_send_envelope(Envelope envelope);

 private:
  task_kit::Sender<Envelope> to_worker_;
  std::shared_ptr<detail::SharedState> state_;
  std::atomic<std::uint64_t> next_delivery_id_{1};
};

// The worker's inbound loop. Destroying it unrun closes the protocol.
class Loop {
 public:
  Loop(task_kit::Receiver<Envelope> from_worker, std::shared_ptr<detail::SharedState> s,
       std::weak_ptr<Sender> replies = {});
  Loop(Loop&&) noexcept;
  Loop& operator=(Loop&&) = delete;
  ~Loop();

  // Runs until the from-worker queue closes (success), a malformed message (Decode), or the
  // token is cancelled (success). Closes the protocol on the way out, whatever the end.
  [[nodiscard]] tl::expected<void, MessageError> run(const task_kit::CancellationToken& token);

 private:
  tl::expected<void, MessageError> pump(const task_kit::CancellationToken& token);

  // Answers a worker's request about its calls' limits.
  void answer_limits(const messages::CallLimitRequest& request,
                     std::chrono::steady_clock::time_point received);

  task_kit::Receiver<Envelope> from_worker_;
  std::shared_ptr<detail::SharedState> state_;
  std::weak_ptr<Sender> replies_;  // weakly: the to-worker queue closes with the Sender
};

struct Setup {
  std::shared_ptr<Sender> sender;
  Loop loop;
};

// The protocol over a worker's channels; creates nothing else.
[[nodiscard]] Setup setup(Channels channels);

}  // namespace trelvon::worker_message_protocol
