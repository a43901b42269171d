// The full-set interpreter: the one interpreter the step loop drives. It executes core
// instructions through the core-set interpreter, hands value instructions to the pure-set
// interpreter and action calls and sleeps to the external-call interpreter, and bubbles a
// frame's pending exception when a state starts and after each instruction.
//
// Thread safety: stateless; runs on the instance's thread.
#pragma once

#include <trelvon/vm_instructions_fullset/fullset.hpp>
#include <trelvon/vm_interpreter/interpreter.hpp>
#include <trelvon/vm_interpreter_coreset/interpreter.hpp>
#include <trelvon/vm_interpreter_extcallset/interpreter.hpp>
#include <trelvon/vm_interpreter_pureset/interpreter.hpp>

#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace trelvon::vm_interpreter_fullset {

// CoreSet (completion, unhandled exception) or ExtCallSet (action call, sleep). The pure set
// emits no effects.
using Effect = std::variant<vm_interpreter_coreset::Effect, vm_interpreter_extcallset::Effect>;
std::string debug(const Effect& effect);

using Error = std::variant<vm_interpreter_coreset::Error, vm_interpreter_extcallset::Error,
                           vm_interpreter_pureset::Error>;
std::string debug(const Error& error);

class FullSetInterpreter {
 public:
  using Effect = vm_interpreter_fullset::Effect;
  using Error = vm_interpreter_fullset::Error;
  using Outcome = vm_interpreter::StepOutcome<Effect>;

  FullSetInterpreter() = default;
  // Value instructions are held to the value bounds of `limits`.
  explicit FullSetInterpreter(const vm_runtime_core::RunLimits& limits) : pure_(limits) {}

  [[nodiscard]] tl::expected<Outcome, Error> enter_state(
      const vm_instructions_fullset::Executable& executable, vm_runtime_core::RuntimeState& state,
      vm_runtime_core::Frame& frame) const;
  [[nodiscard]] tl::expected<Outcome, Error> execute(
      const vm_instructions_fullset::Executable& executable, vm_runtime_core::RuntimeState& state,
      vm_runtime_core::Frame& frame, const vm_instructions_fullset::FullSet& instruction) const;
  [[nodiscard]] tl::expected<Outcome, Error> after_execute(
      const vm_instructions_fullset::Executable& executable, vm_runtime_core::RuntimeState& state,
      vm_runtime_core::Frame& frame) const {
    return enter_state(executable, state, frame);
  }

  // The core-set part, for the step loop: the core set's own outcome, whose effect the caller
  // wraps as a full-set effect only when one is emitted (execute does the same for every
  // outcome).
  [[nodiscard]] tl::expected<vm_interpreter_coreset::CoreSetInterpreter::Outcome, Error>
  execute_core(const vm_instructions_fullset::Executable& executable,
               vm_runtime_core::RuntimeState& state, vm_runtime_core::Frame& frame,
               const vm_instructions_coreset::CoreSet& instruction) const {
    auto r =
        vm_interpreter_coreset::CoreSetInterpreter{}.execute(executable, state, frame, instruction);
    if (!r) return tl::unexpected(Error{std::move(r.error())});
    return std::move(*r);
  }

  // The first half of a core-set `Call`, for a step loop that builds the callee's frame itself
  // (vm_interpreter_coreset::CoreSetInterpreter::start_call).
  [[nodiscard]] tl::expected<std::optional<vm_runtime_core::PromiseStateId>, Error> start_call(
      const vm_instructions_fullset::Executable& executable, vm_runtime_core::RuntimeState& state,
      vm_runtime_core::Frame& frame, const vm_instructions_coreset::Call& call,
      std::vector<vm_runtime_core::Registers::Slot>& slots) const {
    auto r = vm_interpreter_coreset::CoreSetInterpreter{}.start_call(executable, state, frame, call,
                                                                     slots);
    if (!r) return tl::unexpected(Error{std::move(r.error())});
    return std::move(*r);
  }

  // The bytes the pure set built or copied (PureSetInterpreter::built).
  std::uint64_t built() const { return pure_.built(); }
  std::uint64_t take_built() const { return pure_.take_built(); }

  // The pure-set part, for the step loop's fast path: a value instruction always answers
  // Continue in the same state, or an error.
  [[nodiscard, gnu::always_inline]] tl::expected<void, Error> execute_pure(
      vm_runtime_core::Frame& frame, const vm_instructions_pureset::PureSet& instruction) const {
    auto r = pure_.execute(frame, instruction);
    if (!r) return tl::unexpected(Error{std::move(r.error())});
    return {};
  }

 private:
  vm_interpreter_pureset::PureSetInterpreter pure_{};
};

static_assert(vm_interpreter::Interpreter<FullSetInterpreter, vm_instructions_fullset::Executable,
                                          vm_instructions_fullset::FullSet>);

}  // namespace trelvon::vm_interpreter_fullset
