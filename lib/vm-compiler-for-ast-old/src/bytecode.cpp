/*
 * Builds the bytecode values that lowering emits. The functions in `ins` fill an operand struct,
 * and the private templates wrap it first in its instruction set (core, external call or pure) and
 * then in `Instruction`, so callers never spell out that nesting. Finished instruction lists
 * become a function in `make_function`, and functions become a program in `make_executable`.
 * Nothing is validated: registers, states and ids go through as given, and the order of the lists
 * is kept.
 */
#include <trelvon/vm_compiler_for_ast_old/bytecode.hpp>

namespace trelvon::vm_compiler_for_ast_old {

namespace cs = vm_instructions_coreset;
namespace es = vm_instructions_extcallset;
namespace ps = vm_instructions_pureset;

namespace {
// Two wrappings in one step: `jump(StateId{3})` yields `Instruction{CoreSet{Jump{StateId{3}}}}`.
// An operand struct has to go through the template of the set it belongs to.
template <typename I>
Instruction core(I i) {
  return Instruction{cs::CoreSet{std::move(i)}};
}
template <typename I>
Instruction ext(I i) {
  return Instruction{es::ExtCallSet{std::move(i)}};
}
template <typename I>
Instruction pure(I i) {
  return Instruction{ps::PureSet{std::move(i)}};
}
}  // namespace

namespace ins {

Instruction call(RegisterId dst, FunctionId function_id, std::vector<RegisterId> args) {
  return core(cs::Call{dst, function_id, std::move(args)});
}
Instruction await(RegisterId dst, RegisterId src, StateId resume) {
  return core(cs::Await{dst, src, resume});
}
// Arms are copied field by field into the instruction set's own struct, in the given order; an
// empty list yields a select without arms.
Instruction select(std::vector<SelectArmSpec> arms) {
  std::vector<cs::SelectArm> out;
  out.reserve(arms.size());
  for (const auto& a : arms) out.push_back(cs::SelectArm{a.src, a.dst, a.resume});
  return core(cs::Select{std::move(out)});
}
Instruction push_exception_handlers(std::vector<ExceptionHandler> handlers) {
  return core(cs::PushExceptionHandlers{std::move(handlers)});
}
Instruction pop_exception_handlers(std::uint64_t count) {
  return core(cs::PopExceptionHandlers{count});
}
Instruction jump(StateId target) {
  return core(cs::Jump{target});
}
Instruction jump_if(StateId target, RegisterId cond) {
  return core(cs::JumpIf{target, cond});
}
Instruction raise(RegisterId src) {
  return core(cs::Raise{src});
}
Instruction ret(RegisterId src) {
  return core(cs::Return{src});
}

Instruction action_call(RegisterId dst, ActionRef action_ref, std::vector<RegisterId> args,
                        StateId resume) {
  return ext(es::ActionCall{dst, std::move(action_ref), std::move(args), resume});
}
Instruction sleep(RegisterId dst, RegisterId duration, StateId resume, bool unskippable) {
  return ext(es::Sleep{dst, duration, resume, unskippable});
}

Instruction load_const(RegisterId dst, ConstValue value) {
  return pure(ps::LoadConst{dst, std::move(value)});
}
Instruction copy(RegisterId dst, RegisterId src) {
  return pure(ps::Copy{dst, src});
}
// The operator is data beside the operands, so one instruction struct serves the binary operators.
// `a` goes in before `b`, which matters for operators that do not commute.
Instruction binary(BinaryOpKind kind, RegisterId dst, RegisterId a, RegisterId b) {
  return pure(ps::Binary{kind, ps::BinaryOp{dst, a, b}});
}
Instruction unary(UnaryOpKind kind, RegisterId dst, RegisterId src) {
  return pure(ps::Unary{kind, ps::UnaryOp{dst, src}});
}
Instruction length(RegisterId dst, RegisterId src) {
  return pure(ps::Length{dst, src});
}
// Within the body `index` means the parameter, which hides this function's name.
Instruction index(RegisterId dst, RegisterId object, RegisterId index) {
  return pure(ps::Index{dst, object, index});
}
Instruction dot(RegisterId dst, RegisterId object, std::string attribute) {
  return pure(ps::Dot{dst, object, std::move(attribute)});
}
Instruction make_list(RegisterId dst, std::vector<RegisterId> items) {
  return pure(ps::MakeList{dst, std::move(items)});
}
Instruction list_append(RegisterId dst, RegisterId list, RegisterId item) {
  return pure(ps::ListAppend{dst, list, item});
}
// Entries keep their order, and repeated keys are not looked for here.
Instruction make_dict(RegisterId dst, std::vector<DictEntrySpec> entries) {
  std::vector<ps::DictEntry> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(ps::DictEntry{e.key, e.value});
  return pure(ps::MakeDict{dst, std::move(out)});
}
Instruction make_exception(RegisterId dst, RegisterId type_id, RegisterId details) {
  return pure(ps::MakeException{dst, type_id, details});
}

// Yields an element for the list given to `push_exception_handlers`, not an instruction that could
// be emitted by itself.
ExceptionHandler handler(StateId handler_state, std::vector<std::string> exception_types,
                         std::optional<RegisterId> exception_dst) {
  return ExceptionHandler{handler_state, std::move(exception_types), exception_dst};
}

}  // namespace ins

// A list's position in `states` is the number jumps and resumes use for it, so states must arrive
// in the order they were reserved, empty ones included. `num_regs` is taken from the caller, not
// worked out from the instructions.
Function make_function(std::vector<std::vector<Instruction>> states, std::uint64_t num_regs) {
  Function f;
  f.states.reserve(states.size());
  for (auto& s : states) f.states.push_back(vm_bytecode::State<Instruction>{std::move(s)});
  f.num_regs = num_regs;
  return f;
}

// Calls name a function by its position here, so the caller must have ordered the list to match
// the ids it handed out.
Executable make_executable(std::vector<Function> functions) {
  return Executable{std::move(functions)};
}

}  // namespace trelvon::vm_compiler_for_ast_old
