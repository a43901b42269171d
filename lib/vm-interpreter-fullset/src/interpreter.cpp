/*
 * Runs one step of a frame over three instruction sets by handing each instruction to its set's
 * interpreter and lifting the result into the shared Outcome and Error types. enter_state deals
 * with an exception pending in the frame, while execute dispatches on the instruction's variant
 * index. An exception raised by a pure instruction stays in the frame until enter_state runs, so
 * enter_state has to come before the next execute.
 */
#include <trelvon/vm_interpreter_fullset/interpreter.hpp>

namespace trelvon::vm_interpreter_fullset {

namespace {

using Outcome = FullSetInterpreter::Outcome;

// Re-wraps an outcome of a set's own effect type as a full-set outcome.
template <typename SetEffect>
Outcome wrap(vm_interpreter::StepOutcome<SetEffect>&& o) {
  // The cases follow the order of StepOutcome's alternatives: reordering them breaks this mapping,
  // and std::get throws if the default case meets anything but an Emit.
  switch (o.index()) {
    case 0:
      return Outcome{vm_interpreter::Continue{}};
    case 1:
      return Outcome{vm_interpreter::FrameReleased{}};
    default:
      return Outcome{vm_interpreter::Emit<Effect>{
          Effect{std::move(std::get<vm_interpreter::Emit<SetEffect>>(o).effect)}}};
  }
}

}  // namespace

std::string debug(const Effect& effect) {
  if (auto* c = std::get_if<vm_interpreter_coreset::Effect>(&effect)) {
    return "CoreSet(" + vm_interpreter_coreset::debug(*c) + ")";
  }
  // std::get<1> relies on Effect having two alternatives; a third would throw here.
  return "ExtCallSet(" + vm_interpreter_extcallset::debug(std::get<1>(effect)) + ")";
}

std::string debug(const Error& error) {
  switch (error.index()) {
    case 0:
      return "CoreSet(" + vm_interpreter_coreset::debug(std::get<0>(error)) + ")";
    case 1:
      return "ExtCallSet(" + vm_interpreter_extcallset::debug(std::get<1>(error)) + ")";
    default:
      return "PureSet(" + vm_interpreter_pureset::debug(std::get<2>(error)) + ")";
  }
}

tl::expected<Outcome, Error> FullSetInterpreter::enter_state(
    const vm_instructions_fullset::Executable&, vm_runtime_core::RuntimeState& state,
    vm_runtime_core::Frame& frame) const {
  // Without a pending exception the state is left untouched and the step goes on to its
  // instruction.
  if (!frame.exception) return Outcome{vm_interpreter::Continue{}};
  auto r = vm_interpreter_coreset::CoreSetInterpreter{}.bubble_exception(state, frame);
  if (!r) return tl::unexpected(Error{vm_interpreter_coreset::Error{std::move(r.error())}});
  return wrap(std::move(*r));
}

tl::expected<Outcome, Error> FullSetInterpreter::execute(
    const vm_instructions_fullset::Executable& executable, vm_runtime_core::RuntimeState& state,
    vm_runtime_core::Frame& frame, const vm_instructions_fullset::FullSet& instruction) const {
  switch (instruction.instruction.index()) {
    case 0: {
      auto r = vm_interpreter_coreset::CoreSetInterpreter{}.execute(
          executable, state, frame,
          std::get<vm_instructions_coreset::CoreSet>(instruction.instruction));
      if (!r) return tl::unexpected(Error{std::move(r.error())});
      return wrap(std::move(*r));
    }
    // A successful external call instruction always emits an effect, so there is no outcome to
    // wrap.
    case 1: {
      auto r = vm_interpreter_extcallset::ExtCallSetInterpreter{}.execute(
          state, frame, std::get<vm_instructions_extcallset::ExtCallSet>(instruction.instruction));
      if (!r) return tl::unexpected(Error{std::move(r.error())});
      return Outcome{vm_interpreter::Emit<Effect>{Effect{std::move(*r)}}};
    }
    // Continue does not mean the operation succeeded: a pending operand to a Binary, for example,
    // raises AsScalarError in the frame and still returns without an Error.
    default: {
      auto r =
          execute_pure(frame, std::get<vm_instructions_pureset::PureSet>(instruction.instruction));
      if (!r) return tl::unexpected(std::move(r.error()));
      return Outcome{vm_interpreter::Continue{}};
    }
  }
}

}  // namespace trelvon::vm_interpreter_fullset
