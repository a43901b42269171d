// The bytecode vocabulary the compiler emits: identifiers, the full instruction set and one
// constructor per instruction, so the lowering reads as the instruction listings it produces.
//
//   states.emit(ins::load_const(dst, ConstValue::Int(5)));
//   states.emit(ins::await(p, p, resume));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <trelvon/action_core/action_ref.hpp>
#include <trelvon/vm_bytecode/executable.hpp>
#include <trelvon/vm_bytecode_core/ids.hpp>
#include <trelvon/vm_compiler_for_ast_old_const_value/const_value.hpp>
#include <trelvon/vm_exception_handler/exception_handler.hpp>
#include <trelvon/vm_instructions_fullset/fullset.hpp>
#include <trelvon/vm_instructions_pureset/operators.hpp>
#include <trelvon/vm_instructions_pureset/pureset.hpp>

namespace trelvon::vm_compiler_for_ast_old {

using FunctionId = vm_bytecode_core::FunctionId;
using StateId = vm_bytecode_core::StateId;
using RegisterId = vm_bytecode_core::RegisterId;
using Instruction = vm_instructions_fullset::FullSet;
using ConstValue = vm_compiler_for_ast_old_const_value::ConstValue;
using ActionRef = action_core::ActionRef;
using BinaryOpKind = vm_instructions_pureset::BinaryOpKind;
using UnaryOpKind = vm_instructions_pureset::UnaryOpKind;
using ExceptionHandler = vm_exception_handler::ExceptionHandler;
using Function = vm_bytecode::Function<Instruction>;
using Executable = vm_bytecode::Executable<Instruction>;

// The parameter type selects the alternative: const_int(5) holds an int64_t and const_float(5) a
// double.
inline ConstValue const_int(std::int64_t v) {
  return ConstValue{v};
}
// Pass only finite values: v is not checked here, and the reader refuses a stored NaN or infinity.
inline ConstValue const_float(double v) {
  return ConstValue{v};
}
inline ConstValue const_bool(bool v) {
  return ConstValue{v};
}
// Taken by value and moved on, so a temporary string is not copied.
inline ConstValue const_string(std::string v) {
  return ConstValue{std::move(v)};
}
// ConstNone has to be named: an empty ConstValue{} would hold the first alternative, the integer
// 0.
inline ConstValue const_none() {
  return ConstValue{vm_compiler_for_ast_old_const_value::ConstNone{}};
}

// Each arm carries its own resume state, which is why select takes no common one.
struct SelectArmSpec {
  RegisterId src;
  RegisterId dst;
  StateId resume;
};
struct DictEntrySpec {
  RegisterId key;
  RegisterId value;
};

namespace ins {
// core
Instruction call(RegisterId dst, FunctionId function_id, std::vector<RegisterId> args);
// The resume state needs an id before this is emitted; FunctionStates::reserve_state gives one
// without leaving the current state. dst and src may be the same register.
Instruction await(RegisterId dst, RegisterId src, StateId resume);
Instruction select(std::vector<SelectArmSpec> arms);
Instruction push_exception_handlers(std::vector<ExceptionHandler> handlers);
Instruction pop_exception_handlers(std::uint64_t count);
Instruction jump(StateId target);
Instruction jump_if(StateId target, RegisterId cond);
Instruction raise(RegisterId src);
Instruction ret(RegisterId src);
// external calls
Instruction action_call(RegisterId dst, ActionRef action_ref, std::vector<RegisterId> args,
                        StateId resume);
// The duration is read from a register, so it can be a computed value, while unskippable is fixed
// when the instruction is built.
Instruction sleep(RegisterId dst, RegisterId duration, StateId resume, bool unskippable);
// pure
Instruction load_const(RegisterId dst, ConstValue value);
Instruction copy(RegisterId dst, RegisterId src);
Instruction binary(BinaryOpKind kind, RegisterId dst, RegisterId a, RegisterId b);
Instruction unary(UnaryOpKind kind, RegisterId dst, RegisterId src);
Instruction length(RegisterId dst, RegisterId src);
Instruction index(RegisterId dst, RegisterId object, RegisterId index);
// The attribute name is part of the instruction, unlike the key of index, which comes from a
// register.
Instruction dot(RegisterId dst, RegisterId object, std::string attribute);
Instruction make_list(RegisterId dst, std::vector<RegisterId> items);
Instruction list_append(RegisterId dst, RegisterId list, RegisterId item);
// Keys are registers like the values, so both must be computed before this instruction.
Instruction make_dict(RegisterId dst, std::vector<DictEntrySpec> entries);
// Here the type comes from a register, whereas handler below takes its exception types as strings
// fixed at compile time.
Instruction make_exception(RegisterId dst, RegisterId type_id, RegisterId details);

ExceptionHandler handler(StateId handler_state, std::vector<std::string> exception_types,
                         std::optional<RegisterId> exception_dst);
}  // namespace ins

// The position in states is the StateId that jumps and resumes refer to, so states must stay in
// the order they were reserved. Registers count from 0: a function using r0 to r4 needs num_regs
// 5, which is what LocalFrame::next_register returns after handing out r4.
Function make_function(std::vector<std::vector<Instruction>> states, std::uint64_t num_regs);
// Order matters: functions[0] is the entry, and generated policy wrappers follow the program's own
// functions.
Executable make_executable(std::vector<Function> functions);

}  // namespace trelvon::vm_compiler_for_ast_old
