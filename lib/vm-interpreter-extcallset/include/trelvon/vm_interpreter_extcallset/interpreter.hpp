// The external-call interpreter: action calls and sleeps.
//
// Neither waits: each captures its operands, creates a Waiting promise for the outcome
// (`suspend_frame`), stores the pending promise in its destination register, puts the frame
// first in the ready queue at its resume state, and answers an effect for the driver.
//
// Thread safety: stateless; runs on the instance's thread.
#pragma once

#include <trelvon/nonzero_duration/nonzero_duration.hpp>
#include <trelvon/vm_instructions_extcallset/extcallset.hpp>
#include <trelvon/vm_interpreter_utils/registers.hpp>
#include <trelvon/vm_runtime_core/runtime_state.hpp>

#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace trelvon::vm_interpreter_extcallset {

using nonzero_duration::NonZeroDuration;
using vm_runtime_core::PromiseStateId;
using vm_runtime_core::ReadyValue;
using vm_runtime_core::RegisterId;

// Conversion of a workflow value (seconds) into a sleep duration.
struct SleepDurationError {
  enum class Kind {
    FloatConversionNegative,
    FloatConversionTooLarge,
    UnresolvedValue,
    UnsupportedValue,
    Zero,
    Negative
  };
  Kind kind;
  std::string debug() const;
  friend bool operator==(SleepDurationError, SleepDurationError) = default;
};

// Int n > 0: n seconds. Float: rounded to the nearest nanosecond (ties to even); negative or
// at least 2^64 seconds fails. Zero (also after rounding) fails; other variants fail.
[[nodiscard]] tl::expected<NonZeroDuration, SleepDurationError> to_sleep_duration(
    const ReadyValue& value);

struct ActionCallEffect {
  PromiseStateId promise_state_id;
  action_core::ActionRef action_ref;
  std::vector<ReadyValue> args;
  friend bool operator==(const ActionCallEffect&, const ActionCallEffect&) = default;
};
struct SleepEffect {
  PromiseStateId promise_state_id;
  NonZeroDuration duration;
  bool skip_allowed = false;
  friend bool operator==(const SleepEffect&, const SleepEffect&) = default;
};
using Effect = std::variant<ActionCallEffect, SleepEffect>;
std::string debug(const Effect& effect);

using vm_interpreter_utils::UnresolvedPromiseError;

// ActionCall errors: an argument register holds a pending promise (ArgumentCapture), or (this
// implementation's addition) is empty (MissingArgument).
struct ArgumentCapture {
  std::uint64_t arg_pos;
  UnresolvedPromiseError source;
  friend bool operator==(ArgumentCapture, ArgumentCapture) = default;
};
struct MissingArgument {
  std::uint64_t arg_pos;
  RegisterId register_id;
  friend bool operator==(MissingArgument, MissingArgument) = default;
};
using ActionCallError = std::variant<ArgumentCapture, MissingArgument>;

// Sleep errors: the duration is unusable (InvalidDuration), or (addition) its register is
// empty (MissingDuration).
struct InvalidDuration {
  std::variant<SleepDurationError, UnresolvedPromiseError> source;
  friend bool operator==(const InvalidDuration&, const InvalidDuration&) = default;
};
struct MissingDuration {
  RegisterId register_id;
  friend bool operator==(MissingDuration, MissingDuration) = default;
};
using SleepError = std::variant<InvalidDuration, MissingDuration>;

// The external-call error; the last case is a register outside the frame's register file.
using Error =
    std::variant<ActionCallError, SleepError, vm_interpreter_utils::RegisterOutOfRangeError>;
std::string debug(const Error& error);

// Appends a Waiting promise, sets the frame's state to `resume`, writes the pending promise into
// `dst` and pushes the frame to the front of the ready queue. `dst` must be inside the frame's
// register file (checked by the caller before anything changes).
PromiseStateId suspend_frame(vm_runtime_core::RuntimeState& state, vm_runtime_core::Frame&& frame,
                             RegisterId dst, vm_runtime_core::StateId resume);

class ExtCallSetInterpreter {
 public:
  // On success the frame has been moved into the ready queue and the effect is returned.
  [[nodiscard]] tl::expected<Effect, Error> execute(
      vm_runtime_core::RuntimeState& state, vm_runtime_core::Frame& frame,
      const vm_instructions_extcallset::ExtCallSet& instruction) const;
};

}  // namespace trelvon::vm_interpreter_extcallset
