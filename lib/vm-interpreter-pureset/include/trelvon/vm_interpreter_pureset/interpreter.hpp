// The pure-set interpreter: executes one value instruction of a frame.
//
//   PureSetInterpreter interp;
//   if (auto r = interp.execute(state, frame, instr); !r) { /* fault: drop the frame */ }
//
// A value operation that fails raises its typed error as the frame's pending exception (the
// step loop bubbles it right after) and leaves the destination register as it was. An empty or
// out-of-range operand register, an out-of-range destination, or an exception type name that is
// not a ready String is an error that ends the instance's VM.
//
// Thread safety: stateless; runs on the instance's thread.
#pragma once

#include <trelvon/vm_instructions_pureset/pureset.hpp>
#include <trelvon/vm_interpreter_pureset/value_ops.hpp>
#include <trelvon/vm_interpreter_utils/registers.hpp>
#include <trelvon/vm_runtime_core/run_limits.hpp>
#include <trelvon/vm_runtime_core/runtime_state.hpp>

#include <tl/expected.hpp>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace trelvon::vm_interpreter_pureset {

using value::BinaryOperandPosition;
using vm_instructions_pureset::BinaryOpKind;
using vm_instructions_pureset::UnaryOpKind;
using vm_runtime_core::RegisterId;

struct MissingCopySource {
  RegisterId register_id;
};
struct MissingBinaryOperand {
  BinaryOpKind operation;
  BinaryOperandPosition operand_pos;
  RegisterId register_id;
};
struct MissingUnaryOperand {
  UnaryOpKind operation;
  RegisterId register_id;
};
struct MissingLengthValue {
  RegisterId register_id;
};
struct MissingListItem {
  std::uint64_t item_pos;
  RegisterId register_id;
};
struct MissingListAppendList {
  RegisterId register_id;
};
struct MissingListAppendItem {
  RegisterId register_id;
};
struct MissingDictKey {
  std::uint64_t entry_pos;
  RegisterId register_id;
};
struct MissingDictValue {
  std::uint64_t entry_pos;
  RegisterId register_id;
};
struct MissingExceptionTypeId {
  RegisterId register_id;
};
// The type name register holds anything but a ready String (source: UnsupportedTypeIdType).
struct UnusableExceptionTypeId {};
struct MissingExceptionDetails {
  RegisterId register_id;
};
struct MissingIndexObject {
  RegisterId register_id;
};
struct MissingIndexOperand {
  RegisterId register_id;
};
struct MissingDotObject {
  std::string attribute;
  RegisterId register_id;
};

// The pure-set interpreter error, in declaration order; the last case is this implementation's
// own: a register (operand or destination) outside the frame's register file.
using Error =
    std::variant<MissingCopySource, MissingBinaryOperand, MissingUnaryOperand, MissingLengthValue,
                 MissingListItem, MissingListAppendList, MissingListAppendItem, MissingDictKey,
                 MissingDictValue, MissingExceptionTypeId, UnusableExceptionTypeId,
                 MissingExceptionDetails, MissingIndexObject, MissingIndexOperand, MissingDotObject,
                 vm_interpreter_utils::RegisterOutOfRangeError>;

std::string debug(const Error& error);

namespace detail {

// The fast paths below are forced inline: the step loop runs them without a call.
[[gnu::always_inline]] inline void store_int(vm_runtime_core::Registers::Slot& slot,
                                             std::int64_t v) {
  if (slot && slot->is_ready()) {
    slot->ready().assign_int(v);
  } else {
    slot.emplace(vm_runtime_core::ReadyValue::from_int(v));
  }
}

[[gnu::always_inline]] inline void store_float(vm_runtime_core::Registers::Slot& slot, double v) {
  if (slot && slot->is_ready()) {
    slot->ready().assign_float(v);
  } else {
    slot.emplace(vm_runtime_core::ReadyValue::from_float(v));
  }
}

[[gnu::always_inline]] inline void store_bool(vm_runtime_core::Registers::Slot& slot, bool v) {
  if (slot && slot->is_ready()) {
    slot->ready().assign_bool(v);
  } else {
    slot.emplace(vm_runtime_core::ReadyValue::from_bool(v));
  }
}

template <typename T>
[[gnu::always_inline]] inline bool compare_into(vm_runtime_core::Registers::Slot& dst,
                                                BinaryOpKind kind, T x, T y) {
  switch (kind) {
    case BinaryOpKind::Eq:
      store_bool(dst, x == y);
      return true;
    case BinaryOpKind::Ne:
      store_bool(dst, x != y);
      return true;
    case BinaryOpKind::Lt:
      store_bool(dst, x < y);
      return true;
    case BinaryOpKind::Le:
      store_bool(dst, x <= y);
      return true;
    case BinaryOpKind::Gt:
      store_bool(dst, x > y);
      return true;
    case BinaryOpKind::Ge:
      store_bool(dst, x >= y);
      return true;
    default:
      return false;
  }
}

// Arithmetic and comparisons of two Ints or two Floats. Whatever the general path would answer
// with an exception (overflow, a result that is not finite) is left to it.
[[gnu::always_inline]] inline bool numeric_fast_path(
    std::vector<vm_runtime_core::Registers::Slot>& slots,
    const vm_instructions_pureset::Binary& i) {
  const std::size_t n = slots.size();
  if (i.op.dst.value >= n || i.op.a.value >= n || i.op.b.value >= n) return false;
  const auto& sa = slots[i.op.a.value];
  const auto& sb = slots[i.op.b.value];
  if (!sa || !sb || !sa->is_ready() || !sb->is_ready()) return false;
  const vm_runtime_core::ReadyValue& a = sa->ready();
  const vm_runtime_core::ReadyValue& b = sb->ready();
  auto& dst = slots[i.op.dst.value];
  if (a.is_int() && b.is_int()) {
    const std::int64_t x = a.as_int();
    const std::int64_t y = b.as_int();
    std::int64_t r;
    switch (i.kind) {
      case BinaryOpKind::Add:
        if (__builtin_add_overflow(x, y, &r)) return false;
        store_int(dst, r);
        return true;
      case BinaryOpKind::Sub:
        if (__builtin_sub_overflow(x, y, &r)) return false;
        store_int(dst, r);
        return true;
      case BinaryOpKind::Mul:
        if (__builtin_mul_overflow(x, y, &r)) return false;
        store_int(dst, r);
        return true;
      default:
        return compare_into(dst, i.kind, x, y);
    }
  }
  if (a.is_float() && b.is_float()) {
    const double x = a.as_float();
    const double y = b.as_float();
    double r;
    switch (i.kind) {
      case BinaryOpKind::Add:
        r = x + y;
        break;
      case BinaryOpKind::Sub:
        r = x - y;
        break;
      case BinaryOpKind::Mul:
        r = x * y;
        break;
      case BinaryOpKind::Div:
        r = x / y;
        break;
      default:
        return compare_into(dst, i.kind, x, y);
    }
    if (!std::isfinite(r)) return false;
    store_float(dst, r);
    return true;
  }
  return false;
}

}  // namespace detail

class PureSetInterpreter {
 public:
  PureSetInterpreter() = default;
  // Strings and collections built by `+`, appends and literals are held to the value bounds of
  // `limits`, and every value an instruction builds, with all it contains (each part as often as
  // it occurs), to the state bound: a result over them raises "ResourceLimitError" in the frame
  // instead. A value an instruction passes on (a copy, an entry read, `and`, `or`) shares what it
  // holds.
  explicit PureSetInterpreter(const vm_runtime_core::RunLimits& limits) : limits_(limits) {}

  // The numeric fast path (Binary on two Ints or two Floats, LoadConst of an Int or a Float) is
  // inline so that the step loop runs it without a call; it computes exactly what the general path
  // computes and leaves every other case (overflow, other kinds, faults) to it.
  [[nodiscard, gnu::always_inline]] tl::expected<void, Error> execute(
      vm_runtime_core::Frame& frame, const vm_instructions_pureset::PureSet& instruction) const {
    if (const auto* b = std::get_if<vm_instructions_pureset::Binary>(&instruction.instruction)) {
      if (detail::numeric_fast_path(frame.regs.slots(), *b)) return {};
    } else if (const auto* c =
                   std::get_if<vm_instructions_pureset::LoadConst>(&instruction.instruction)) {
      if (auto* slot = frame.regs.get_mut(c->dst)) {
        if (const auto* n = std::get_if<std::int64_t>(&c->value.value)) {
          detail::store_int(*slot, *n);
          return {};
        }
        if (const auto* f = std::get_if<double>(&c->value.value)) {
          detail::store_float(*slot, *f);
          return {};
        }
      }
    }
    return execute_general(frame, instruction);
  }

  [[nodiscard]] tl::expected<void, Error> execute_general(
      vm_runtime_core::Frame& frame, const vm_instructions_pureset::PureSet& instruction) const;

  const vm_runtime_core::RunLimits& limits() const { return limits_; }

  // The bytes value instructions built anew: new strings, list and dict entries (40 bytes each,
  // with the keys), exceptions, and the copy of a payload another value shared that an instruction
  // changed in place; never what a new value shares with others. What the state may have grown by,
  // and what the run built. A value that alone would be over the state bound is not built: the
  // instruction raises the bound's "ResourceLimitError" instead. The step loop measures the state
  // again once these may have taken it over its bound, counts them toward the copy bound, and
  // comes to a stop check once they are large, so that its checks come about as often in time
  // whatever the instructions cost. Single-threaded, like the step loop.
  std::uint64_t built() const { return built_; }
  std::uint64_t take_built() const { return std::exchange(built_, 0); }

 private:
  vm_runtime_core::RunLimits limits_{};
  mutable std::uint64_t built_ = 0;
};

}  // namespace trelvon::vm_interpreter_pureset
