// Internal: the lowering of one function body into states and instructions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include <trelvon/vm_ast_old/ast.hpp>
#include <trelvon/vm_compiler_for_ast_old/bytecode.hpp>
#include <trelvon/vm_compiler_for_ast_old/env.hpp>
#include <trelvon/vm_compiler_for_ast_old/error.hpp>
#include <trelvon/vm_compiler_for_ast_old/function_table.hpp>

namespace trelvon::vm_compiler_for_ast_old::lowering {

namespace va = vm_ast_old;

template <typename T>
using Result = tl::expected<T, error::Error>;
using Status = tl::expected<void, error::Error>;

// The wrapped error converts to a Status or to a Result of whatever value type the calling
// function returns, so the same call works in each of them.
inline tl::unexpected<error::Error> fail(error::Error e) {
  return tl::unexpected(std::move(e));
}
inline tl::unexpected<error::Error> unsupported_error(Unsupported u) {
  return tl::unexpected(error::Error(std::move(u)));
}

// Declares two names in the enclosing scope: TRELVON_TRY(r, f()) creates r_result and r. It
// therefore expands to several statements, cannot be the unbraced body of an if, and needs a
// different name for each use in one scope. The value is moved out, so the _result variable should
// not be read afterwards.
#define TRELVON_TRY(var, expr)                              \
  auto var##_result = (expr);                               \
  if (!var##_result) {                                      \
    return tl::unexpected(std::move(var##_result).error()); \
  }                                                         \
  auto var = std::move(*var##_result)

// For calls that produce no value. The do-while makes it a single statement, so it can follow an
// if without braces, and keeps its variable from clashing with other uses in the same scope.
#define TRELVON_TRY_STATUS(expr)                                \
  do {                                                          \
    auto status_result_ = (expr);                               \
    if (!status_result_) {                                      \
      return tl::unexpected(std::move(status_result_).error()); \
    }                                                           \
  } while (false)

// The per-function state every lowering works against.
struct Context {
  // The members are references to state owned elsewhere, which must outlive the context. Compilers
  // that hold the same context see each other's changes at once.
  const FunctionTable& functions;
  FunctionStates& states;
  LocalFrame& frame;
  ExtraFunctions& extras;
  FlowState& flow;

  // The helpers are const although they change the states, because only the references are const.
  // That is why the compilers can hold a const Context and still emit.
  void emit(Instruction i) const { states.emit(std::move(i)); }
  // Overwrites the current state without closing the previous one. Callers that leave a state by a
  // jump emit that jump and call end_state first.
  void enter(StateId s) const { states.current_state = s; }
  // Leaves no current state, so enter must follow before anything more is emitted.
  void end_state() const { states.current_state.reset(); }
  bool reachable() const { return states.current_state.has_value(); }
};

// ------------------------------------------------------------------ call plans

struct FunctionCallPlan {
  // Suppose a function has inputs a and b and is called with b=1, a=2. The arguments are then [1,
  // 2] in written order and input_slots is [1, 0], so each input finds its value while the written
  // order is kept. The pointers borrow from the syntax tree.
  std::vector<const va::SpannedExpr*> arguments;  // positional, then keyword values
  std::vector<std::size_t> input_slots;           // per input: index into `arguments`
  FunctionId function_id;
};

// The name is held by value, but kwargs and policies point into the syntax tree, which must stay
// alive until the plan has been compiled.
struct ActionCallPlan {
  ActionRef action_ref;
  const std::vector<va::Kwarg>* kwargs;
  std::string action_name;
  const std::vector<va::PolicyBracket>* policies;
};

using CallPlan = std::variant<FunctionCallPlan, ActionCallPlan>;

[[nodiscard]] Result<CallPlan> build_function_plan(const va::FunctionCall& call,
                                                   const FunctionTable& functions);
// Returns a bare plan, so unlike the function variant it gives callers no failure to handle.
CallPlan build_action_plan(const va::ActionCall& call);
[[nodiscard]] Result<CallPlan> build_call_plan(const va::Call& call,
                                               const FunctionTable& functions);
[[nodiscard]] Result<std::vector<CallPlan>> build_all(const std::vector<va::Call>& calls,
                                                      const FunctionTable& functions);

// ------------------------------------------------------------------ expressions

struct Alias {
  // Only a view of the name is kept, so the text must outlive the compiler that uses the alias.
  std::string_view name;
  RegisterId reg;
};

// Lowers expressions and calls into registers. It keeps a reference to the context and little
// else, so callers create one on the spot for a single expression. An alias applies to one
// instance only and does not reach others working on the same frame.
class ValueCompiler {
 public:
  ValueCompiler(const Context& cx, std::optional<Alias> alias = std::nullopt)
      : cx_(cx), alias_(alias) {}

  // The dst argument is a wish: the handle may name another register, so a caller that needs a
  // particular one must compare and copy, as compile_expr_into_register does. Callers release the
  // handle when the value is no longer needed.
  [[nodiscard]] Result<RegisterHandle> compile_expr(const va::SpannedExpr& expr,
                                                    std::optional<RegisterId> dst);
  [[nodiscard]] Result<RegisterHandle> compile_literal(const va::LiteralValue& literal,
                                                       std::optional<RegisterId> dst);
  // Starts the call without awaiting it and hands back the register with the promise. The plan is
  // taken by value, so a caller that is done with it can move it in.
  [[nodiscard]] Result<PromiseRegister> compile_call_start(CallPlan plan,
                                                           std::optional<RegisterId> dst);
  [[nodiscard]] Result<RegisterHandle> compile_call(CallPlan plan, std::optional<RegisterId> dst);
  [[nodiscard]] Status compile_sleep_statement(const va::SpannedExpr& duration);
  [[nodiscard]] Status compile_action_statement(const va::ActionCall& call);
  [[nodiscard]] Status compile_expression_statement(const va::SpannedExpr& expr);
  [[nodiscard]] Status emit_return_value(const va::SpannedExpr* value);
  RegisterHandle unalias_source(RegisterHandle source, const std::vector<RegisterId>& targets);
  [[nodiscard]] Result<std::vector<RegisterHandle>> compile_expr_registers(
      const std::vector<const va::SpannedExpr*>& exprs);

 private:
  RegisterHandle result_register(std::optional<RegisterId> dst);
  [[nodiscard]] Result<RegisterHandle> compile_variable(const std::string& name);

  const Context& cx_;
  std::optional<Alias> alias_;
};

void release_all(std::vector<RegisterHandle>& handles);

// ------------------------------------------------------------------ wrappers

// Generates the retry / timeout wrapper of one action call site and returns its id.
[[nodiscard]] Result<FunctionId> create_wrapper(ExtraFunctions& extras,
                                                const std::string& action_name,
                                                ActionRef action_ref, std::uint64_t arg_count,
                                                const std::vector<va::PolicyBracket>& policies);

// ------------------------------------------------------------------ statements

class StatementCompiler {
 public:
  // The loop stack is taken by value, so each compiler has its own. A nested body is given an
  // extended stack, and the enclosing compiler's stack is left as it was.
  StatementCompiler(const Context& cx, LoopControlStack loops, std::uint64_t handler_depth)
      : cx_(cx), loops_(std::move(loops)), handler_depth_(handler_depth) {}

  [[nodiscard]] Status compile_block(const va::Block& block);

 private:
  [[nodiscard]] Status compile_statement(const va::Statement& statement);
  [[nodiscard]] Result<std::optional<FlowState>> compile_branch_body(StateId state,
                                                                     const va::Block& block,
                                                                     const FlowState& entry,
                                                                     StateId join);
  [[nodiscard]] Status emit_jump_if_condition(const va::SpannedExpr& condition, StateId target);
  [[nodiscard]] Status compile_while(const va::WhileLoop& loop);
  [[nodiscard]] Status compile_conditional(const va::Conditional& conditional);
  [[nodiscard]] Status compile_try(const va::TryExcept& statement);
  [[nodiscard]] Status compile_loop_control(LoopControlKind kind);
  [[nodiscard]] Status compile_assignment(const std::vector<std::string>& targets,
                                          const va::SpannedExpr& value);

  const Context& cx_;
  LoopControlStack loops_;
  std::uint64_t handler_depth_;
};

// ------------------------------------------------------------------ parallel

class ParallelCompiler {
 public:
  explicit ParallelCompiler(const Context& cx) : cx_(cx) {}

  // Takes ownership of the plans, which must have been built beforehand, so planning errors
  // surface before this method is called.
  [[nodiscard]] Status compile_block(std::vector<CallPlan> calls);
  // Parallel assignment: the calls are planned, the targets declared, then started and
  // awaited into the targets.
  [[nodiscard]] Status compile_assignment(const std::vector<std::string>& targets,
                                          const std::vector<va::Call>& calls);

 private:
  [[nodiscard]] Result<std::vector<PromiseRegister>> start_all(std::vector<CallPlan> plans);
  void await_promise_registers(std::vector<PromiseRegister>& promises);

  const Context& cx_;
};

// ------------------------------------------------------------------ for loops and spreads

struct PositiveRange {
  // A range whose step is always 1, which lets the loop use a single less-than test. The member
  // order, stop before start, matters to code that fills the struct by position.
  const va::SpannedExpr* stop;
  const va::SpannedExpr* start;  // may be null
};
// The sign of the step is not known at compile time, even for a literal, since the expression is
// never inspected. Loops over this form therefore carry code for both directions.
struct SteppedRange {
  const va::SpannedExpr* start;
  const va::SpannedExpr* stop;
  const va::SpannedExpr* step;
};
using RangeLoop = std::variant<PositiveRange, SteppedRange>;

struct ResolvedForLoop {
  // The pointer alternative stands for an expression that yields a list. Both alternatives borrow
  // from the iterable, which must outlive this object.
  std::variant<const va::SpannedExpr*, RangeLoop> kind;  // Values or Range
  // Set when the loop also needs positions. The kind then describes the wrapped collection, not
  // the enumerate call around it.
  bool enumerate = false;

  [[nodiscard]] static Result<ResolvedForLoop> build(const va::SpannedExpr& iterable);
};

[[nodiscard]] Result<RangeLoop> classify_range(const va::FunctionCall& call);

// The positive-step and negative-step states of a stepped range's condition.
struct SignStates {
  // Only one of the two is entered on a given pass, and neither when the step is 0, as the
  // condition then jumps to the exit.
  StateId positive;
  StateId negative;
};

// The registers of a range loop: the running index (holding the start), the stop and, for a
// stepped range, the step.
struct RangeRegisters {
  // The index is changed in place on each pass, whereas stop and step are only read, so the start
  // value is gone once the loop has advanced.
  RegisterId index;
  RegisterId stop;
  // Whether this is set also selects the form of the loop: empty means a less-than test and an
  // increment of 1, set means a sign test and an addition of this register.
  std::optional<RegisterId> step;
};

// Lowers loops, range lists and spreads through one sequence: load the registers, open the loop,
// emit the body, then call finish_loop. The order is fixed, because opening the loop leaves the
// body state current and finishing it leaves the exit state current, where the code after the loop
// continues. If a method fails, instructions emitted so far remain in the states, so the error has
// to be passed up and not ignored.
class ForLoopCompiler {
 public:
  ForLoopCompiler(const Context& cx, LoopControlStack loops, std::uint64_t handler_depth)
      : cx_(cx), loops_(std::move(loops)), handler_depth_(handler_depth) {}

  [[nodiscard]] Status compile(const std::vector<std::string>& targets,
                               const va::SpannedExpr& iterable, const va::Block& body);
  [[nodiscard]] Status compile_range_values(const va::FunctionCall& call, RegisterId dst);
  // The result register is overwritten with an empty list before the collection is evaluated.
  [[nodiscard]] Status compile_spread_expr(const va::SpannedExpr& collection,
                                           std::string_view loop_var, CallPlan plan,
                                           RegisterId dst);
  [[nodiscard]] Status compile_spread_statement(const va::SpannedExpr& collection,
                                                std::string_view loop_var, CallPlan plan);

 private:
  // Leaves the condition state current, so the next thing emitted has to be the loop's test.
  ForLoopPlan make_plan();
  void emit_compare_and_branch(BinaryOpKind kind, RegisterId a, RegisterId b, StateId then_state,
                               StateId else_state);
  [[nodiscard]] Status emit_add_assign_immediate(RegisterId reg);
  [[nodiscard]] Result<TemporaryRegister> compile_temporary_int_literal(std::int64_t n);
  [[nodiscard]] Status compile_expr_into_register(const va::SpannedExpr& expr, RegisterId target);
  [[nodiscard]] Result<RangeRegisters> compile_range_registers(const RangeLoop& range);
  // A new loop over `registers`: its condition emitted and its body state entered.
  [[nodiscard]] Result<ForLoopPlan> open_range_loop(const RangeRegisters& registers);
  // A new loop that runs while `index` < `bound`: its condition emitted and its body state
  // entered.
  ForLoopPlan open_counted_loop(RegisterId index, RegisterId bound);
  // Fresh registers for a walk over the positions of `list`: an index loaded with 0, then the
  // list's length.
  std::pair<RegisterId, RegisterId> list_positions(RegisterId list);
  [[nodiscard]] Status emit_form_b(const ForLoopPlan& plan, SignStates signs, RegisterId index,
                                   RegisterId stop, RegisterId step);
  [[nodiscard]] Status emit_stepped_range_condition(const ForLoopPlan& plan, RegisterId index,
                                                    RegisterId stop, RegisterId step);
  // The position must be given whenever enumerate is true; otherwise it may be empty.
  [[nodiscard]] Status compile_loop_bindings(const std::vector<std::string>& targets,
                                             bool enumerate, RegisterId value,
                                             std::optional<RegisterId> position);
  [[nodiscard]] Status compile_value_bindings(const std::vector<std::string>& targets,
                                              RegisterId value);
  [[nodiscard]] Status compile_empty_body(const ForLoopPlan& plan);
  [[nodiscard]] Status finish_loop(const ForLoopPlan& plan, RegisterId index,
                                   std::optional<RegisterId> step,
                                   std::optional<RegisterId> counter);
  // The plan is passed by reference but is moved from, so it cannot be used again after the call.
  // The length is an output: set for a list, empty for a range.
  [[nodiscard]] Result<RegisterId> compile_spread_fanout(const va::SpannedExpr& collection,
                                                         std::string_view loop_var, CallPlan& plan,
                                                         RegisterId promises,
                                                         std::optional<RegisterId>& length);
  [[nodiscard]] Status compile_spread_fanout_iteration(std::string_view loop_var,
                                                       RegisterId element, CallPlan& plan,
                                                       RegisterId promises);
  // Without index_and_length, a fresh index is made and the promise list is measured. With it,
  // both registers are reused and the index is set back to 0.
  [[nodiscard]] Status compile_spread_join(
      RegisterId promises, bool collect, std::optional<RegisterId> dst,
      std::optional<std::pair<RegisterId, RegisterId>> index_and_length);

  const Context& cx_;
  // Holds the loops around this one. It is never changed here: bodies receive an extended stack,
  // so their jumps can reach this loop as well as the outer ones.
  LoopControlStack loops_;
  // Passed on unchanged to the body and recorded with the loop's jump targets, since a loop adds
  // no handler of its own.
  std::uint64_t handler_depth_;
};

}  // namespace trelvon::vm_compiler_for_ast_old::lowering
