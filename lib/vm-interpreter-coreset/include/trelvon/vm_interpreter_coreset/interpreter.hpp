// The core-set interpreter: calls, awaits, selects, handler blocks, jumps, raises and returns,
// and the bubbling of a frame's pending exception through its handler blocks.
//
// Frames are handed over as the step loop's contract says (vm_interpreter/interpreter.hpp):
// `Continue` leaves the frame with the caller, `FrameReleased` and `Emit` mean it was parked,
// queued or ended. Every error is detected before the instruction changes anything in the
// runtime state; the caller then drops the frame.
//
// Thread safety: stateless; runs on the instance's thread.
#pragma once

#include <trelvon/vm_instructions_coreset/coreset.hpp>
#include <trelvon/vm_instructions_fullset/fullset.hpp>
#include <trelvon/vm_interpreter/interpreter.hpp>
#include <trelvon/vm_interpreter_utils/registers.hpp>
#include <trelvon/vm_runtime_core/runtime_state.hpp>

#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace trelvon::vm_interpreter_coreset {

using vm_interpreter_utils::RegisterOutOfRangeError;
using vm_interpreter_utils::UnresolvedPromiseError;
using vm_runtime_core::FunctionId;
using vm_runtime_core::PromiseStateId;
using vm_runtime_core::PromiseStateNotFoundError;
using vm_runtime_core::ReadyValue;
using vm_runtime_core::RegisterId;

struct Complete {
  ReadyValue value;
  friend bool operator==(const Complete&, const Complete&) = default;
};
// The exception that no handler took in the top-level frame; its details are ready.
struct UnhandledException {
  vm_runtime_core::ReadyException exception;
};
using Effect = std::variant<Complete, UnhandledException>;
std::string debug(const Effect& effect);

// An operand register that must hold a value is empty (this implementation's addition).
struct MissingOperand {
  RegisterId register_id;
  friend bool operator==(MissingOperand, MissingOperand) = default;
};
struct SourcePromiseStateNotFound {
  PromiseStateNotFoundError source;
  friend bool operator==(SourcePromiseStateNotFound, SourcePromiseStateNotFound) = default;
};
struct EmptyArms {
  friend bool operator==(EmptyArms, EmptyArms) = default;
};
// Settling the caller's promise failed.
struct FnCallSettleError {
  enum class Kind { ReturnPromiseNotFound, ReturnPromiseAlreadySettled, WaiterRegisterOutOfRange };
  Kind kind;
  PromiseStateId ret;
  friend bool operator==(FnCallSettleError, FnCallSettleError) = default;
};
struct TopLevelUnresolved {
  UnresolvedPromiseError source;
  friend bool operator==(TopLevelUnresolved, TopLevelUnresolved) = default;
};
struct ConditionCheck {
  friend bool operator==(ConditionCheck, ConditionCheck) = default;
};
struct PopError {
  friend bool operator==(PopError, PopError) = default;
};
struct SourceNotException {
  friend bool operator==(SourceNotException, SourceNotException) = default;
};
struct FunctionNotFound {
  FunctionId function_id;
  friend bool operator==(FunctionNotFound, FunctionNotFound) = default;
};
struct TooManyRegisters {
  vm_runtime_core::TooManyRegistersError source;
  friend bool operator==(const TooManyRegisters&, const TooManyRegisters&) = default;
};

struct AwaitError {
  std::variant<SourcePromiseStateNotFound, MissingOperand> error;
  friend bool operator==(const AwaitError&, const AwaitError&) = default;
};
struct SelectError {
  std::variant<EmptyArms, SourcePromiseStateNotFound, MissingOperand> error;
  friend bool operator==(const SelectError&, const SelectError&) = default;
};
struct ReturnError {
  std::variant<TopLevelUnresolved, FnCallSettleError, MissingOperand> error;
  friend bool operator==(const ReturnError&, const ReturnError&) = default;
};
struct JumpIfError {
  std::variant<ConditionCheck, MissingOperand> error;
  friend bool operator==(const JumpIfError&, const JumpIfError&) = default;
};
struct ExceptionHandlersError {
  PopError error;
  friend bool operator==(const ExceptionHandlersError&, const ExceptionHandlersError&) = default;
};
// Bubbling failed: unresolved details at the top level, the caller's promise could not be
// rejected, or a handler's exception register is outside the register file.
struct BubbleExceptionError {
  std::variant<TopLevelUnresolved, FnCallSettleError, RegisterOutOfRangeError> error;
  friend bool operator==(const BubbleExceptionError&, const BubbleExceptionError&) = default;
};
struct RaiseError {
  std::variant<SourceNotException, MissingOperand> error;
  friend bool operator==(const RaiseError&, const RaiseError&) = default;
};
struct CallError {
  std::variant<FunctionNotFound, TooManyRegisters, MissingOperand> error;
  friend bool operator==(const CallError&, const CallError&) = default;
};

// A call that would take the instance beyond `vm_runtime_core::max_live_frames`. Not an error of
// the step: the call raises "RecursionError" in the calling frame ("maximum recursion depth
// exceeded (10000 live frames)"), which the workflow may catch.
struct RecursionLimitError {
  vm_runtime_core::IntermediateException into_intermediate_exception() const;
};

// The core-set error, in declaration order; the last case is a register outside the frame's
// register file.
using Error =
    std::variant<AwaitError, SelectError, ReturnError, JumpIfError, ExceptionHandlersError,
                 BubbleExceptionError, RaiseError, CallError, RegisterOutOfRangeError>;
std::string debug(const Error& error);

class CoreSetInterpreter {
 public:
  using Outcome = vm_interpreter::StepOutcome<Effect>;

  [[nodiscard]] tl::expected<Outcome, Error> execute(
      const vm_instructions_fullset::Executable& executable, vm_runtime_core::RuntimeState& state,
      vm_runtime_core::Frame& frame, const vm_instructions_coreset::CoreSet& instruction) const;

  // The first half of `Call`: checks it, accounts for the new frame, fills `slots` (empty on
  // entry) with the callee's register file, the arguments in its first registers, creates the
  // promise of the result and writes its pending value to the destination; answers that
  // promise. Nothing, with `slots` left empty, when the instance already holds
  // `max_live_frames`: the call then raised "RecursionError" in `frame` and changed nothing
  // else. `execute` queues the callee's frame at the back of the ready queue.
  [[nodiscard]] tl::expected<std::optional<PromiseStateId>, Error> start_call(
      const vm_instructions_fullset::Executable& executable, vm_runtime_core::RuntimeState& state,
      vm_runtime_core::Frame& frame, const vm_instructions_coreset::Call& call,
      std::vector<vm_runtime_core::Registers::Slot>& slots) const;

  // Takes the frame's pending exception (none: Continue) to a matching handler, the caller's
  // promise (FnCall frame) or the unhandled-exception effect (TopLevel frame).
  [[nodiscard]] tl::expected<Outcome, BubbleExceptionError> bubble_exception(
      vm_runtime_core::RuntimeState& state, vm_runtime_core::Frame& frame) const;
};

}  // namespace trelvon::vm_interpreter_coreset
