// What one interpreter operation answers, and the interface the step loop drives.
//
// Frames are handed over by reference: an operation receives `Frame& frame`; when it answers
// `Continue` the frame is still the caller's (possibly changed, for example in another state);
// when it answers `FrameReleased` or `Emit` it has moved the frame elsewhere (a ready queue
// position, a waiter list, a select continuation) or ended it, and the caller must not use it.
// On an error the frame is to be dropped by the caller. This keeps a frame in one place at a
// time without moving it in and out of every call.
//
// Thread safety: interpreters hold no state; every call runs on the instance's own thread with
// exclusive access to the runtime state.
#pragma once

#include <trelvon/vm_runtime_core/runtime_state.hpp>

#include <tl/expected.hpp>

#include <concepts>
#include <variant>

namespace trelvon::vm_interpreter {

struct Continue {
  friend bool operator==(Continue, Continue) = default;
};
struct FrameReleased {
  friend bool operator==(FrameReleased, FrameReleased) = default;
};
template <typename Effect>
struct Emit {
  Effect effect;
};

template <typename Effect>
using StepOutcome = std::variant<Continue, FrameReleased, Emit<Effect>>;

template <typename I, typename Executable, typename Instruction>
concept Interpreter = requires(const I& interp, const Executable& exe,
                               vm_runtime_core::RuntimeState& state, vm_runtime_core::Frame& frame,
                               const Instruction& instruction) {
  typename I::Effect;
  typename I::Error;
  {
    interp.enter_state(exe, state, frame)
    } -> std::same_as<tl::expected<StepOutcome<typename I::Effect>, typename I::Error>>;
  {
    interp.execute(exe, state, frame, instruction)
    } -> std::same_as<tl::expected<StepOutcome<typename I::Effect>, typename I::Error>>;
  {
    interp.after_execute(exe, state, frame)
    } -> std::same_as<tl::expected<StepOutcome<typename I::Effect>, typename I::Error>>;
};

}  // namespace trelvon::vm_interpreter
