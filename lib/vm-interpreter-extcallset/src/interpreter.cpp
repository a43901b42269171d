/*
 * Turns an action call or a sleep into an effect for the driver and requeues the frame with a
 * pending promise in its destination register. Execution checks the destination, reads the
 * operands and only then suspends, so a rejected instruction leaves state and frame as they were.
 * A sleep's operand also passes through a duration conversion, which takes integers directly and
 * floats by exact integer arithmetic. The promise id made at suspension goes into both the
 * register and the effect, which ties the two together.
 */
#include <trelvon/vm_interpreter_extcallset/interpreter.hpp>

#include <fmt/format.h>

#include <cmath>
#include <cstring>

namespace trelvon::vm_interpreter_extcallset {

namespace {

using vm_interpreter_utils::read_register;
using vm_interpreter_utils::RegisterOutOfRangeError;
using vm_runtime_core::Frame;
using vm_runtime_core::PromiseValue;
using vm_runtime_core::RuntimeState;

std::string_view kind_name(SleepDurationError::Kind k) {
  switch (k) {
    case SleepDurationError::Kind::FloatConversionNegative:
      return "FloatConversion(cannot convert float seconds to Duration: value is negative)";
    case SleepDurationError::Kind::FloatConversionTooLarge:
      return "FloatConversion(cannot convert float seconds to Duration: value is either too big "
             "or NaN)";
    case SleepDurationError::Kind::UnresolvedValue:
      return "UnresolvedValue";
    case SleepDurationError::Kind::UnsupportedValue:
      return "UnsupportedValue";
    case SleepDurationError::Kind::Zero:
      return "Zero(ZeroDurationError)";
    case SleepDurationError::Kind::Negative:
      return "Negative";
  }
  // Reached only for a value outside the enumerators, since each of them returns above.
  return "";
}

// Seconds given as a double, rounded to the nearest nanosecond with ties to even, computed
// exactly from the double's mantissa and exponent.
tl::expected<NonZeroDuration, SleepDurationError> from_secs_f64(double x) {
  using K = SleepDurationError::Kind;
  // Negative zero is not below 0.0, so it passes here and ends as Zero. A tiny negative such as
  // -1e-10 fails here, before any rounding.
  if (x < 0.0) return tl::unexpected(SleepDurationError{K::FloatConversionNegative});
  // Written as a negated comparison because NaN compares false with everything, so it is rejected
  // here too. The bound is 2^64, the first value whose seconds do not fit 64 bits.
  if (!(x < 18446744073709551616.0)) {
    return tl::unexpected(SleepDurationError{K::FloatConversionTooLarge});
  }
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  int biased = static_cast<int>((bits >> 52) & 0x7ff);
  std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  int exponent;
  // From here x equals mantissa * 2^exponent. For 1.5 the biased exponent is 1023, so exponent is
  // -52 and mantissa is 3 * 2^51.
  if (biased == 0) {
    exponent = -1074;  // subnormal (or zero)
  } else {
    // Normal doubles leave their leading 1 bit unstored, so it is put back; subnormals have none.
    mantissa |= std::uint64_t{1} << 52;
    exponent = biased - 1075;
  }
  std::uint64_t secs = 0;
  std::uint64_t nanos = 0;
  if (exponent >= 0) {
    secs = mantissa << exponent;  // x < 2^64, so this fits
  } else {
    int k = -exponent;
    // Shifting a 64-bit value by 64 or more is undefined. The mantissa is below 2^53, so for such
    // k the whole seconds are 0 anyway.
    if (k < 64) {
      secs = mantissa >> k;
    }
    // For k above 100 the value is below 2^-47 seconds, far under half a nanosecond, so nanos
    // rightly stays 0. The limit also keeps the 128-bit shifts below in range.
    if (k <= 100) {
      using u128 = unsigned __int128;
      u128 frac = k < 64 ? (mantissa & ((std::uint64_t{1} << k) - 1)) : mantissa;
      // The fraction is below 2^53 and the factor below 2^30, so the product stays below 2^83 and
      // loses no bits.
      u128 scaled = frac * 1'000'000'000u;
      u128 q = scaled >> k;
      u128 rem = scaled & ((u128{1} << k) - 1);
      u128 half = u128{1} << (k - 1);
      // An exact half goes to the even neighbour: 2^-10 s is 976562.5 ns and stays at 976562,
      // while 3 * 2^-10 s is 2929687.5 ns and becomes 2929688.
      if (rem > half || (rem == half && (q & 1) != 0)) q += 1;
      nanos = static_cast<std::uint64_t>(q);
      // Rounding can reach a full second, which must be carried: 0.9999999999 rounds to 1000000000
      // ns and becomes 1 s and 0 ns.
      if (nanos == 1'000'000'000u) {
        nanos = 0;
        if (secs == UINT64_MAX) {
          return tl::unexpected(SleepDurationError{K::FloatConversionTooLarge});
        }
        secs += 1;
      }
    }
  }
  // Tested after rounding, so 1e-10, which is 0.1 ns, is Zero as well.
  if (secs == 0 && nanos == 0) return tl::unexpected(SleepDurationError{K::Zero});
  return *NonZeroDuration::make(secs, nanos);  // not zero: checked above
}

std::string reg(RegisterId r) {
  return fmt::format("r{}", r.value);
}

}  // namespace

std::string SleepDurationError::debug() const {
  return std::string(kind_name(kind));
}

// Integers never pass through a double, so large values keep their exact seconds. A bool is not
// taken as a number and ends as UnsupportedValue.
tl::expected<NonZeroDuration, SleepDurationError> to_sleep_duration(const ReadyValue& value) {
  using K = SleepDurationError::Kind;
  if (value.is_int()) {
    std::int64_t n = value.as_int();
    if (n == 0) return tl::unexpected(SleepDurationError{K::Zero});
    if (n < 0) return tl::unexpected(SleepDurationError{K::Negative});
    return *NonZeroDuration::make(static_cast<std::uint64_t>(n), 0);  // n > 0
  }
  if (value.is_float()) return from_secs_f64(value.as_float());
  return tl::unexpected(SleepDurationError{K::UnsupportedValue});
}

std::string debug(const Effect& effect) {
  if (auto* a = std::get_if<ActionCallEffect>(&effect)) {
    std::string args = "[";
    for (std::size_t i = 0; i < a->args.size(); ++i) {
      if (i) args += ", ";
      a->args[i].append_debug(args);
    }
    args += "]";
    return fmt::format("ActionCall {{ promise_state_id: {}, action_ref: {}, args: {} }}",
                       a->promise_state_id.debug(), a->action_ref.debug(), args);
  }
  const auto& s = std::get<SleepEffect>(effect);
  return fmt::format("Sleep {{ promise_state_id: {}, duration: {}, skip_allowed: {} }}",
                     s.promise_state_id.debug(), s.duration.debug(), s.skip_allowed);
}

std::string debug(const Error& error) {
  if (auto* a = std::get_if<ActionCallError>(&error)) {
    if (auto* c = std::get_if<ArgumentCapture>(a)) {
      return fmt::format(
          "ActionCall(ArgumentCapture {{ arg_pos: {}, source: UnresolvedPromise("
          "UnresolvedPromiseError {{ promise_state_id: PromiseStateId({}) }}) }})",
          c->arg_pos, c->source.promise_state_id.value);
    }
    const auto& m = std::get<MissingArgument>(*a);
    return fmt::format("ActionCall(MissingArgument {{ arg_pos: {}, register: {} }})", m.arg_pos,
                       reg(m.register_id));
  }
  if (auto* s = std::get_if<SleepError>(&error)) {
    if (auto* inv = std::get_if<InvalidDuration>(s)) {
      if (auto* d = std::get_if<SleepDurationError>(&inv->source)) {
        // Joined with + rather than fmt::format, so the braces here are single, not doubled.
        return "Sleep(InvalidDuration { source: Ready(" + d->debug() + ") })";
      }
      return fmt::format(
          "Sleep(InvalidDuration {{ source: UnresolvedPromise(UnresolvedPromiseError {{ "
          "promise_state_id: PromiseStateId({}) }}) }})",
          std::get<UnresolvedPromiseError>(inv->source).promise_state_id.value);
    }
    return "Sleep(MissingDuration { register: " + reg(std::get<MissingDuration>(*s).register_id) +
           " })";
  }
  return std::get<RegisterOutOfRangeError>(error).debug();
}

PromiseStateId suspend_frame(RuntimeState& state, Frame&& frame, RegisterId dst,
                             vm_runtime_core::StateId resume) {
  // The promise must exist first, because its id is what the destination register stores.
  PromiseStateId id = state.promise_states.push_waiting();
  frame.state = resume;
  (void)frame.regs.set(dst, PromiseValue::pending(id));
  // The state and register have to be written before this move, since the frame belongs to the
  // queue afterwards and the caller's object is moved from.
  state.ready.push_front(std::move(frame));
  return id;
}

tl::expected<Effect, Error> ExtCallSetInterpreter::execute(
    RuntimeState& state, Frame& frame,
    const vm_instructions_extcallset::ExtCallSet& instruction) const {
  if (auto* call = std::get_if<vm_instructions_extcallset::ActionCall>(&instruction.instruction)) {
    // suspend_frame discards the result of its register write, so a bad destination has to be
    // caught here, before a promise is created.
    if (!frame.regs.contains(call->dst)) {
      return tl::unexpected(Error{vm_interpreter_utils::out_of_range(frame.regs, call->dst)});
    }
    // Arguments are copied out before the destination is overwritten, so one register can serve as
    // both: the effect carries its old value.
    std::vector<ReadyValue> args;
    args.reserve(call->args.size());
    for (std::size_t pos = 0; pos < call->args.size(); ++pos) {
      auto read = read_register(frame.regs, call->args[pos]);
      if (read.out_of_range()) {
        return tl::unexpected(
            Error{vm_interpreter_utils::out_of_range(frame.regs, call->args[pos])});
      }
      if (read.empty()) {
        // The position counts within the argument list, not the register file: for arguments r1,
        // r3 with r3 empty, the error holds position 1 and register r3.
        return tl::unexpected(Error{ActionCallError{MissingArgument{pos, call->args[pos]}}});
      }
      const auto* ready = (read.value().is_ready() ? &read.value().ready() : nullptr);
      if (!ready) {
        auto id = read.value().pending_id();
        return tl::unexpected(
            Error{ActionCallError{ArgumentCapture{pos, UnresolvedPromiseError{id}}}});
      }
      args.push_back(*ready);
    }
    PromiseStateId id = suspend_frame(state, std::move(frame), call->dst, call->resume);
    return Effect{ActionCallEffect{id, call->action_ref, std::move(args)}};
  }
  // Control gets here only when the instruction is not an ActionCall; std::get would throw if it
  // were not a Sleep either.
  const auto& sleep = std::get<vm_instructions_extcallset::Sleep>(instruction.instruction);
  if (!frame.regs.contains(sleep.dst)) {
    return tl::unexpected(Error{vm_interpreter_utils::out_of_range(frame.regs, sleep.dst)});
  }
  auto read = read_register(frame.regs, sleep.duration);
  if (read.out_of_range()) {
    return tl::unexpected(Error{vm_interpreter_utils::out_of_range(frame.regs, sleep.duration)});
  }
  if (read.empty()) return tl::unexpected(Error{SleepError{MissingDuration{sleep.duration}}});
  const auto* ready = (read.value().is_ready() ? &read.value().ready() : nullptr);
  if (!ready) {
    auto id = read.value().pending_id();
    return tl::unexpected(Error{SleepError{InvalidDuration{UnresolvedPromiseError{id}}}});
  }
  // Converted before suspending, so a zero or negative duration creates no promise and leaves the
  // frame with the caller.
  auto duration = to_sleep_duration(*ready);
  if (!duration) return tl::unexpected(Error{SleepError{InvalidDuration{duration.error()}}});
  PromiseStateId id = suspend_frame(state, std::move(frame), sleep.dst, sleep.resume);
  return Effect{SleepEffect{id, *duration, !sleep.unskippable}};
}

}  // namespace trelvon::vm_interpreter_extcallset
