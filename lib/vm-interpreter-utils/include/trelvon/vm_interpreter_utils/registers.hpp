// Bounds-checked register access for the interpreters.
//
//   auto slot = read_register(frame.regs, instr.src);   // RegisterRead
//   if (slot.out_of_range()) -> RegisterOutOfRangeError
//   if (slot.empty())        -> the instruction's own "missing operand" error
//
// A register outside the frame's register file, or an empty operand register, is a fault of the
// executable: interpreters report it as an error that ends the instance's VM, never by touching
// memory outside the register file.
#pragma once

#include <trelvon/vm_runtime_core/runtime_state.hpp>

#include <tl/expected.hpp>

#include <string>
#include <vector>

namespace trelvon::vm_interpreter_utils {

using vm_runtime_core::PromiseValue;
using vm_runtime_core::RegisterId;
using vm_runtime_core::Registers;

// An instruction names a register beyond the frame's register file.
struct RegisterOutOfRangeError {
  RegisterId register_id;
  std::uint64_t register_count = 0;
  std::string debug() const;
  friend bool operator==(const RegisterOutOfRangeError&, const RegisterOutOfRangeError&) = default;
};

// A pending promise where a ready value is needed.
struct UnresolvedPromiseError {
  vm_runtime_core::PromiseStateId promise_state_id;
  std::string debug() const;
  friend bool operator==(UnresolvedPromiseError, UnresolvedPromiseError) = default;
};

class RegisterRead {
 public:
  explicit RegisterRead(const Registers::Slot* slot) : slot_(slot) {}
  bool out_of_range() const { return slot_ == nullptr; }
  bool empty() const { return slot_ != nullptr && !slot_->has_value(); }
  // Only when neither out of range nor empty.
  const PromiseValue& value() const { return **slot_; }

 private:
  const Registers::Slot* slot_;
};

inline RegisterRead read_register(const Registers& regs, RegisterId id) {
  return RegisterRead(regs.get(id));
}

inline RegisterOutOfRangeError out_of_range(const Registers& regs, RegisterId id) {
  return RegisterOutOfRangeError{id, regs.size()};
}

// Why `with_register_values` failed: a register out of range, or an empty one at `item_pos`.
struct WithRegisterValuesError {
  enum class Kind { OutOfRange, Empty };
  Kind kind;
  std::uint64_t item_pos = 0;
  RegisterId register_id;
};

// Copies the contents of the listed registers, in order, keeping pending values as they are.
[[nodiscard]] tl::expected<std::vector<PromiseValue>, WithRegisterValuesError> with_register_values(
    const Registers& regs, const std::vector<RegisterId>& ids);

}  // namespace trelvon::vm_interpreter_utils
