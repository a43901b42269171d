// The driver loop of one workflow instance: steps the VM, hands out its effects, persists its
// snapshots, waits for settlements and applies them.
//
//   Inputs in{std::move(runtime), std::move(handler), std::move(settler), std::move(persister),
//             codec, std::move(hooks), token};
//   Error end = run(std::move(in));        // blocks this thread until the driver stops
//   if (end.ends_instance()) park(); else release();
//
// Every pass, in this order: (1) stop with Cancelled if the token is cancelled; (2) apply the
// received settlements oldest first, calling `promise_settled` before each (a stale one is
// logged and acknowledged like the others); (3) run the VM until it yields: each effect it emits
// is logged and passed to `effect_emitted`, and the VM runs on, the effects collected, until it
// waits, its budget is spent, its outcome is emitted or `Settings::effect_batch_max` effects are
// collected; they are then handed to the effect handler together, in order (waiting for it), so
// that a fan-out's calls are made durable in few batches. (4) When effects were handled or
// settlements applied since the last snapshot, encode the state and persist it, waiting until it
// is stored, once it is due (see below); (5) only then acknowledge the settlements applied before
// it, in order. So one snapshot holds a batch of settlements and the effects they led to; a
// revival from the snapshot before receives them again and emits those effects again with their
// numbers, which the handler takes as replays. (6) When the VM is idle with waiting promises, the
// settler is asked for their settlements (settlements ready at the same moment as a cancellation
// win); none waiting: stop with NoReadyFramesOrWaitingPromises. A settler that answers that the
// instance waits only on sleeps that wake later than worth waiting for stops the driver with
// Dormant, carrying the earliest wake: a snapshot still due is stored and its settlements
// acknowledged first, so a revival from the stored snapshot waits on the same sleeps. A pass
// with nothing applied and nothing handled writes no snapshot. A step error, a failed effect or
// a cancellation leaves the settlements applied since the last snapshot unacknowledged and
// unstored.
//
// When a snapshot is due: a snapshot rewrites the whole state, so that a run whose state grows
// with its work (a fan-out's promises and results) does not pay for its whole state at each
// result, the work between two snapshots grows with the state: one is due once the effects
// handled and settlements applied since the last one, counted `Settings::snapshot_bytes_per_item`
// each, reach the last snapshot's size (the first is due at once), or once the work left unstored
// is as old as the last snapshot took to store (clamped to `Settings::snapshot_delay_bounds`),
// whichever comes first; an idle driver waits for settlements no longer than that, and stores
// the snapshot when the wait ends empty. A small state (a few KiB) is thus stored at each pass,
// as a state grown large is after work in proportion to its size, and what a revival replays is
// bounded the same way. A persister that keeps nothing (`keeps_snapshots` false) is never
// given a snapshot and no state is encoded: settlements are acknowledged at the end of their
// pass.
//
// The VM runs with an instruction budget and the token as its stop predicate: a workflow that
// spins never holds off cancellation; an interrupted run resumes at the next pass (after the
// snapshot of settlements applied before it). Once the instance's outcome effect (completion or
// unhandled exception) is handled, the settlements of its pass are acknowledged without a
// snapshot (the handler has recorded the outcome, and an instance with an outcome is never
// revived) and the driver stops: NoReadyFramesOrWaitingPromises when no promise waits, else
// Finished (abandoned timers or branches never run after the outcome).
//
// The run's own failures are step errors: what the VM reports, any exception that escapes a
// step (memory exhausted while building a value), and memory exhausted while its effects are
// handled or its snapshot is encoded ("Panic(std::bad_alloc)"), so that the instance ends with
// it instead of being revived into it again (nor its process ended by it). A collaborator
// (effect handler, settler) that fails once the token is cancelled failed because of the
// cancellation: the run ends Cancelled.
//
// An outcome no client could read (its reply over the message limit, or nested deeper than a
// client's decoder reads: vm_value_python_convert_proto::unreceivable_outcome) is replaced, as
// the VM emits it, by the unhandled "ResourceLimitError" that says why (INFO "workflow outcome no
// client could read; the run ends with its error", field `error`): the event, the handler and so
// what is stored carry that one outcome.
//
// An effect handler may answer that the call failed before anything was sent (a value no peer
// accepts); the driver then rejects that promise at once with the exception given, as if the
// action had failed (calling `promise_settled` with the rejection, so that the call's event is
// followed by its failure's), and the next snapshot holds the rejection.
//
// A persister may answer that the snapshot can never be stored (`CauseError::ends_run`, its
// message): a revival would only fail the same way, so the run ends there with an unhandled
// "ResourceLimitError" of that message as its outcome, handed to the effect handler as the VM's
// own outcome is.
//
// Lifecycle: `run` owns its inputs; when it stops it drops, in this order, the token, the
// unapplied settlements, the runtime, the unacknowledged acks (nothing is acknowledged: they are
// delivered again to the next owner), the buffer, the persister and the effector, then calls
// `vm_stopped` and returns. Threads: `run` blocks the calling thread (the instance's own); only
// the token is shared with other threads.
#pragma once

#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/time.hpp>
#include <trelvon/timestamp/timestamp.hpp>
#include <trelvon/vm_codec_msgpack/codec.hpp>
#include <trelvon/vm_runtime/runtime.hpp>

#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace trelvon::vm_driver {

using Effect = vm_runtime::Runtime::Effect;
using EmittedEffect = vm_runtime::Runtime::Emitted;
using vm_runtime_core::PromiseStateId;
using vm_runtime_core::ReadyException;
using vm_runtime_effect::EffectNumber;
using vm_value::ReadyValue;

// A collaborator's error as the driver carries it: its debug rendering ("Core(Record(Conflict))",
// "Store", ...). Errors that stop a driver travel inside other errors and have no message text.
struct CauseError {
  std::string debug;
  // From a persister: the snapshot can never be stored, and the run ends with this message (see
  // the banner). Empty otherwise.
  std::string ends_run = {};
  friend bool operator==(const CauseError&, const CauseError&) = default;
};

// Why a driver run ended; `run` returns nothing else.
class Error {
 public:
  enum class Kind : std::uint8_t {
    Step,
    NoReadyFramesOrWaitingPromises,
    SnapshotSerialization,
    SnapshotPersistence,
    EffectHandling,
    GettingPromiseSettlements,
    Cancelled,
    // The outcome is recorded and stored while promises still wait.
    Finished,
    // The instance waits only on sleeps, the earliest at `wake_at()`; its snapshot is stored.
    Dormant,
  };

  static Error of(Kind kind, std::string cause = {}) { return Error(kind, std::move(cause)); }
  static Error dormant(timestamp::UtcMicros wake_at) {
    Error e(Kind::Dormant, {});
    e.wake_at_ = wake_at;
    return e;
  }

  Kind kind() const { return kind_; }
  // Dormant only: the earliest wake of the sleeps the instance waits on (UTC, this node's clock).
  timestamp::UtcMicros wake_at() const { return wake_at_; }
  // The debug rendering of the collaborator's error; empty for the kinds that carry none.
  const std::string& cause() const { return cause_; }
  bool has_cause() const;
  // The instance is done: park it. Any other end only releases it.
  bool ends_instance() const {
    return kind_ == Kind::NoReadyFramesOrWaitingPromises || kind_ == Kind::Finished;
  }
  // "Cancelled", "SnapshotPersistence(Store)"
  std::string debug() const;
  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind kind, std::string cause) : kind_(kind), cause_(std::move(cause)) {}
  Kind kind_;
  std::string cause_;
  timestamp::UtcMicros wake_at_;
};

std::string kind_name(Error::Kind kind);

// --- collaborators

// The action call failed before it was sent: reject its promise with `exception` now.
struct ImmediateRejection {
  PromiseStateId promise_state_id;
  ReadyException exception;
};
struct EffectHandled {
  std::optional<ImmediateRejection> reject;
};

using EffectResult = tl::expected<EffectHandled, CauseError>;

class EffectHandler {
 public:
  virtual ~EffectHandler() = default;
  // Succeeds once the effect is handed on (made durable); must accept an effect number it has
  // seen before (a revived instance emits again every effect after its stored snapshot).
  [[nodiscard]] virtual EffectResult handle_effect(EmittedEffect effect) = 0;
  // The effects one run of the VM emitted, in emission order, handled as `handle_effect` would
  // one after the other (a handler may make several durable at once). One result per effect in
  // order, ending at the first failure: the effects after it are not handled.
  [[nodiscard]] virtual std::vector<EffectResult> handle_effects(
      std::vector<EmittedEffect> effects);
};

class PromiseSettlementAck {
 public:
  virtual ~PromiseSettlementAck() = default;
  // Releases the settlement's durable record; never blocks, never fails. Dropping the ack
  // without calling it releases nothing, so the settlement is delivered again later.
  virtual void acknowledge() = 0;
};

struct PromiseSettlement {
  PromiseStateId promise_state_id;
  tl::expected<ReadyValue, ReadyException> result;
  std::unique_ptr<PromiseSettlementAck> ack;
};

struct SettlerCancelled {};
// Nothing waits but sleeps, the earliest waking at `wake_at` (UTC, this node's clock), too far
// ahead to hold the instance's VM for: the driver stops Dormant.
struct SettlerDormant {
  timestamp::UtcMicros wake_at;
};
using SettleWaitError = std::variant<SettlerCancelled, CauseError, SettlerDormant>;

class PromiseSettler {
 public:
  virtual ~PromiseSettler() = default;
  // Waits until settlements for some of `waiting` are available and returns them (at least
  // one; possibly for promises no longer waiting), or none once `deadline` passes first.
  // Settlements available when `token` is cancelled are still returned; otherwise a
  // cancellation while waiting gives SettlerCancelled. SettlerDormant instead of waiting: every
  // promise of `waiting` is a sleep that wakes too far ahead (the settler's judgement; the driver
  // trusts it).
  [[nodiscard]] virtual tl::expected<std::vector<PromiseSettlement>, SettleWaitError>
  get_promise_settlements(std::span<const PromiseStateId> waiting,
                          const task_kit::CancellationToken& token,
                          task_kit::Deadline deadline = task_kit::Deadline::never()) = 0;
};

class SnapshotPersister {
 public:
  virtual ~SnapshotPersister() = default;
  // False for a persister that keeps nothing (a run held in memory only): the driver then
  // neither encodes nor hands it any snapshot.
  [[nodiscard]] virtual bool keeps_snapshots() const { return true; }
  // Keeps its own copy of what it needs; succeeds only once the snapshot is stored.
  [[nodiscard]] virtual tl::expected<void, CauseError> persist_snapshot(
      std::span<const std::uint8_t> snapshot) = 0;
};

// The five moments of a run. Hooks never fail and never block; they are called on the
// driver's thread only, one at a time.
class Hooks {
 public:
  virtual ~Hooks() = default;
  virtual void vm_started() = 0;
  virtual void effect_emitted(EffectNumber number, const Effect& effect) = 0;
  virtual void promise_settled(PromiseStateId id,
                               const tl::expected<ReadyValue, ReadyException>& result) = 0;
  virtual void snapshot_persisted(std::uint64_t size_in_bytes) = 0;
  virtual void vm_stopped(const Error& error) = 0;
};

struct Settings {
  // Instructions one `run` of the VM may execute before the driver looks at its token again.
  std::uint64_t instruction_budget = 1'000'000;
  // How often (in instructions) a run asks whether the token is cancelled.
  std::uint64_t cancellation_check_interval = 4096;
  // What the run may take (values, state, steps between effects); the runtime is given them
  // before it first steps. A breach ends the run with its "ResourceLimitError" as the outcome.
  vm_runtime_core::RunLimits limits{};
  // The most effects collected before they are handed to the handler (at least 1).
  std::size_t effect_batch_max = 256;
  // What one handled effect or applied settlement counts toward the next snapshot, in bytes of
  // the last snapshot (see the banner).
  std::uint64_t snapshot_bytes_per_item = 1024;
  // The least and the most the work since the last snapshot may wait to be stored.
  struct DelayBounds {
    task_kit::Duration least = std::chrono::milliseconds(1);
    task_kit::Duration most = std::chrono::seconds(10);
  };
  DelayBounds snapshot_delay_bounds{};
};

struct Inputs {
  vm_runtime::Runtime runtime;
  std::unique_ptr<EffectHandler> effect_handler;
  std::unique_ptr<PromiseSettler> settler;
  std::unique_ptr<SnapshotPersister> persister;
  vm_codec_msgpack::MsgPackCodec codec;
  std::unique_ptr<Hooks> hooks;
  task_kit::CancellationToken token;
  Settings settings{};
};

// Drives the instance until it stops; see the banner.
[[nodiscard]] Error run(Inputs inputs);

}  // namespace trelvon::vm_driver
