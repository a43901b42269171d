// The VM of one workflow instance: its RuntimeState, the shared read-only executable and the
// full-set interpreter, with the step loop `run`.
//
//   auto rt = Runtime::with_custom_entrypoint(exe, CallSpec{FunctionId{0}, args});
//   for (;;) {
//     auto r = rt->run();                       // never waits
//     if (!r) { /* StepError: stop the instance, persist nothing */ }
//     if (auto* e = std::get_if<Runtime::Emitted>(&*r)) { /* hand e->effect out */ }
//     if (std::holds_alternative<Idle>(*r)) { /* wait for settlements, then settle */ }
//     if (std::holds_alternative<Interrupted>(*r)) { /* check cancellation, call run again */ }
//   }
//
// Stopping a spinning run: `run(RunControl)` checks `should_stop` (for example a cancellation
// token's state) every `check_interval` instructions, and returns `Interrupted` when it says so
// or when `max_instructions` have run. It only stops where a frame is about to start the
// instructions of a state, putting the frame back at the front of the ready queue, so a later
// `run` continues exactly as if it had not stopped (same effects, same numbers). A workflow in
// an endless loop therefore cannot hold its thread forever. `run()` without a control never
// stops early.
//
// Bounds (vm_runtime_core/run_limits.hpp, set with `set_limits`, the defaults otherwise): value
// instructions raise "ResourceLimitError" for a string or collection over the value bounds; a
// run that has executed more than `max_steps_between_effects` instructions, or built more than
// `max_copied_bytes_between_effects` bytes, since the last effect or settlement, or whose state
// holds more than `max_state_bytes` (a value that several registers share counted once), ends:
// every ready frame is dropped and the run emits the outcome effect UnhandledException with a
// "ResourceLimitError" naming the bound. A value passed on (copies, call arguments, returned,
// awaited and caught values) shares what it holds and builds nothing; one an instruction builds
// (`+`, literals, appends) counts its new bytes, and is not built when its size, everything in it
// counted as often as it occurs, is alone over the state bound (the instruction raises
// "ResourceLimitError"); the run comes to a stop check at the latest once 1 MiB was built. The
// step and copy bounds are checked where a frame
// starts the instructions of a state: a run ends there once it is past either. The state is
// measured when a run starts and at a stop check while it runs, once settlements, builds and
// copies may have taken it over the bound, or have added as much as it held at the last release
// (1 MiB at least), and while it runs also once 50 ms (or 20 times the last measure's walk, if
// more) have passed since the last measure. The state counts what the run can still reach: a
// measure after such growth (the promises made count as growth too), or one that finds the state
// over its bound, first drops the settled promises that nothing can read any more, entry and
// value (never one the clock alone brings, so that what a snapshot stores does not depend on
// timing), and `release_unreachable` does the same before a snapshot is taken.
//
// Thread safety: a Runtime belongs to one driver and is used only on the instance's thread; the
// executable is immutable and shared between runtimes on any threads.
#pragma once

#include <trelvon/vm_interpreter_fullset/interpreter.hpp>
#include <trelvon/vm_runtime/register_liveness.hpp>
#include <trelvon/vm_runtime_callspec/callspec.hpp>
#include <trelvon/vm_runtime_core/run_limits.hpp>
#include <trelvon/vm_runtime_core/runtime_state.hpp>
#include <trelvon/vm_runtime_effect/effect.hpp>

#include <tl/expected.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace trelvon::vm_runtime {

using Executable = vm_instructions_fullset::Executable;
using vm_runtime_core::PromiseStateId;
using vm_runtime_core::RuntimeState;

// The entry function id is not in the executable.
struct FunctionNotFoundError {
  vm_bytecode_core::FunctionId function_id;
  // "function f3 is not found in the functions table"
  std::string message() const;
  friend bool operator==(FunctionNotFoundError, FunctionNotFoundError) = default;
};

// An entry argument nests deeper than the value limit (vm_runtime_core/value_depth.hpp).
struct ArgumentTooDeepError {
  std::uint64_t arg_pos = 0;
  // "argument {} is nested deeper than 1000 levels"
  std::string message() const;
  friend bool operator==(ArgumentTooDeepError, ArgumentTooDeepError) = default;
};

using EntrypointError = std::variant<FunctionNotFoundError, vm_runtime_core::TooManyRegistersError,
                                     ArgumentTooDeepError>;
std::string message(const EntrypointError& error);

struct InvalidState {
  friend bool operator==(InvalidState, InvalidState) = default;
};
struct NoInstructions {
  friend bool operator==(NoInstructions, NoInstructions) = default;
};
struct Execution {
  vm_interpreter_fullset::Error error;
};
// An effect is due while the effect counter is at its maximum (2^64 - 1): numbering it would
// wrap the counter and repeat an effect number. Only a damaged or forged snapshot gets here.
struct EffectCounterExhausted {
  friend bool operator==(EffectCounterExhausted, EffectCounterExhausted) = default;
};
using StepError = std::variant<Execution, InvalidState, NoInstructions, EffectCounterExhausted>;
std::string debug(const StepError& error);

struct Idle {
  friend bool operator==(Idle, Idle) = default;
};
struct Interrupted {
  friend bool operator==(Interrupted, Interrupted) = default;
};

struct RunControl {
  // Asked every `check_interval` instructions, and once 1 MiB was built or copied since it was
  // last asked; true stops the run with Interrupted.
  std::function<bool()> should_stop;
  std::uint64_t check_interval = 4096;
  // 0: no budget. Otherwise the run returns Interrupted once this many instructions ran in
  // this call of `run`, counting one more per 16 bytes they built or copied, so that a run that
  // copies large values yields as often in time (these are no steps of the step bound).
  std::uint64_t max_instructions = 0;
};

class Runtime {
 public:
  using Effect = vm_interpreter_fullset::Effect;
  using Emitted = vm_runtime_effect::EmittedEffect<Effect>;
  using RunOutcome = std::variant<Emitted, Idle, Interrupted>;

  Runtime(RuntimeState state, std::shared_ptr<const Executable> executable)
      : state_(std::move(state)),
        executable_(std::move(executable)),
        liveness_(executable_ ? RegisterLiveness::of(executable_) : nullptr) {}

  // A fresh runtime whose only ready frame is a TopLevel frame of the entry function at state
  // 0, the arguments in its first registers.
  [[nodiscard]] static tl::expected<Runtime, EntrypointError> with_custom_entrypoint(
      std::shared_ptr<const Executable> executable, vm_runtime_callspec::CallSpec call);

  // Runs ready frames until an effect is emitted, nothing is ready (Idle) or, with a control,
  // the run is interrupted. The effect is numbered with the effect counter, which then grows;
  // an effect due with the counter at its maximum fails with EffectCounterExhausted.
  //
  // A call beyond `vm_runtime_core::max_live_frames` live frames (10000) does not start: it
  // raises "RecursionError" in the calling frame, so an endless recursion ends as an exception
  // of the workflow instead of growing the instance without bound.
  [[nodiscard]] tl::expected<RunOutcome, StepError> run();
  [[nodiscard]] tl::expected<RunOutcome, StepError> run(const RunControl& control);

  // Settlements from outside (the driver). A value or exception nested deeper than the value
  // limit is not stored: the promise is rejected with an "OverflowError" instead ("settled
  // value is out of bounds" / "settled exception is out of bounds"), so that no state is built
  // that a snapshot could not be read back from.
  [[nodiscard]] tl::expected<void, vm_runtime_core::SettlePromiseError<vm_value::ReadyValue>>
  resolve_promise(PromiseStateId id, vm_value::ReadyValue value);
  [[nodiscard]] tl::expected<void,
                             vm_runtime_core::SettlePromiseError<vm_runtime_core::ReadyException>>
  reject_promise(PromiseStateId id, vm_runtime_core::ReadyException exception);

  // Drops the settled promises nothing can read any more (vm_runtime_core::release_unreachable),
  // unless nothing was made, settled, built or copied since the last release: what a snapshot
  // taken next stores is then what the run can reach. Between two calls of `run`.
  void release_unreachable();

  // The bounds of this run; set before the first `run`.
  void set_limits(const vm_runtime_core::RunLimits& limits) {
    limits_ = limits;
    interpreter_ = vm_interpreter_fullset::FullSetInterpreter(limits);
  }
  const vm_runtime_core::RunLimits& limits() const { return limits_; }

  RuntimeState& state() { return state_; }
  const RuntimeState& state() const { return state_; }
  const std::shared_ptr<const Executable>& executable() const { return executable_; }

 private:
  // A caller held by the run in progress: its frame, the promise it awaits and the register that
  // receives its value.
  struct Active {
    vm_runtime_core::Frame frame{};
    PromiseStateId awaits{};
    vm_bytecode_core::RegisterId dst{};
  };

  tl::expected<RunOutcome, StepError> run_loop(const RunControl* control);
  // Parks every held caller as the await waiter of its promise.
  void park_callers();
  // The return of `frame` to the caller held last, as a return followed by the wake-up of its one
  // waiter would leave them: `frame` becomes the caller. False, with nothing changed, where that
  // takes the general path (an empty or missing source register, a frame queued meanwhile, the
  // promise not Waiting or waited for by another).
  bool return_to_caller(vm_runtime_core::Frame& frame, const vm_instructions_coreset::Return& ret);

  // The bound the state breaks now, if any: a walk of the state, which also releases the values
  // of settled promises that the run can no longer read (vm_runtime_core::release_unreachable).
  std::optional<vm_runtime_core::BoundError> state_bound();
  // Empties, in every frame the state holds at the start of a state (ready, parked on a
  // promise), the registers no path from there reads again (RegisterLiveness).
  void clear_dead_registers();
  // What the state may still grow by, by its last measure, before it is over its bound.
  std::uint64_t state_room() const {
    return limits_.max_state_bytes - std::min(measured_bytes_, limits_.max_state_bytes);
  }
  void grow(std::uint64_t n) {
    grown_bytes_ = n > UINT64_MAX - grown_bytes_ ? UINT64_MAX : grown_bytes_ + n;
    unreleased_bytes_ = n > UINT64_MAX - unreleased_bytes_ ? UINT64_MAX : unreleased_bytes_ + n;
  }
  // Whether the state has grown by as much as it held at the last release (1 MiB at least)
  // since: the next measure releases what the run can no longer read.
  bool release_due() const { return unreleased() > std::max(min_release_bytes, released_measure_); }
  // What the state may have grown by since the last release: the bytes settled, built and copied,
  // and the promises made since.
  std::uint64_t unreleased() const {
    const std::uint64_t made = state_.promise_states.next_id().value - released_next_id_;
    const std::uint64_t per = vm_runtime_core::promise_entry_bytes + 40;
    const std::uint64_t promises = made > UINT64_MAX / per ? UINT64_MAX : made * per;
    return promises > UINT64_MAX - unreleased_bytes_ ? UINT64_MAX : unreleased_bytes_ + promises;
  }
  // A release is due after this much growth at least.
  static constexpr std::uint64_t min_release_bytes = std::uint64_t{1} << 20;
  // Records a release that left the state at `size` bytes.
  void released(std::uint64_t size) {
    unreleased_bytes_ = 0;
    released_measure_ = size;
    released_next_id_ = state_.promise_states.next_id().value;
  }

  RuntimeState state_;
  std::shared_ptr<const Executable> executable_;
  // The registers dead at the start of each state, emptied in every frame the state holds before
  // it is measured or stored: temporaries hold nothing past the instruction that combines them.
  std::shared_ptr<const RegisterLiveness> liveness_;
  vm_interpreter_fullset::FullSetInterpreter interpreter_;
  vm_runtime_core::RunLimits limits_{};
  // Instructions run, and bytes built or copied, since the last effect or settlement (or since
  // the runtime was made).
  std::uint64_t steps_since_effect_ = 0;
  std::uint64_t copied_since_effect_ = 0;
  // Of the run in progress: what it built in steps of 16 bytes, for the instruction budget, and
  // the bytes built since the last check that bring the next one (1 MiB, or just past the copy
  // bound).
  std::uint64_t copy_work_ = 0;
  std::uint64_t check_bytes_ = 0;
  // The bytes of the values settled and built since the state was last measured (what it may have
  // grown by), and that measure.
  std::uint64_t grown_bytes_ = 0;
  std::uint64_t measured_bytes_ = 0;
  // The same since the last release, and the state's size then.
  std::uint64_t unreleased_bytes_ = 0;
  std::uint64_t released_measure_ = 0;
  // The next promise id at the last release (0 before any).
  std::uint64_t released_next_id_ = 0;
  std::chrono::steady_clock::time_point last_measure_{};
  // The least time between two measures of a running VM's state.
  std::chrono::steady_clock::duration measure_gap_{std::chrono::milliseconds(50)};
  // Callers held by the run in progress, the first `depth_` of `active_`; each awaits the
  // promise of the frame above it (the last, of the frame being stepped). A call whose promise
  // its caller awaits at once, made while nothing else is ready, holds its caller here instead of
  // parking it, and the callee is stepped at once; while the callee only computes, its return
  // hands the value straight back. A held caller stands for the await waiter it would be in the
  // state, and is parked there (`park_callers`) before anything else can see the state: before
  // any instruction other than a value instruction, a jump or such a call and return, before a
  // pending exception is bubbled, and when the run returns. Entries past `depth_` are frames that
  // ended, kept with the room of their register files for the next such call.
  std::vector<Active> active_;
  std::size_t depth_ = 0;
};

}  // namespace trelvon::vm_runtime
