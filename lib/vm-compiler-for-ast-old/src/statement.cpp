// Statement lowering: blocks, control flow and assignments.
#include "lowering.hpp"
#include "overloaded.hpp"

namespace trelvon::vm_compiler_for_ast_old::lowering {

namespace {
// Yields the call when the expression is a Range global function and null otherwise, including for
// expressions that are not function calls. Assignment uses it to divert such calls, because
// build_function_plan rejects a call that has global_function set.
const va::FunctionCall* as_range_call(const va::SpannedExpr& e) {
  const auto* f = std::get_if<va::FunctionCall>(&e.node.kind);
  if (f != nullptr && f->global_function == va::GlobalFunction::Range) return f;
  return nullptr;
}
}  // namespace

// Lowers statements in order and stops at the first failure. A nested block's error passes through
// here once per enclosing block, innermost first, and each level calls locate with its own
// statement's start line.
Status StatementCompiler::compile_block(const va::Block& block) {
  for (const auto& statement : block.statements) {
    // Statements after a terminal are unreachable: neither lowered nor checked.
    if (!cx_.reachable()) break;
    if (auto compiled = compile_statement(statement.node); !compiled) {
      auto error = std::move(compiled).error();
      error.locate(statement.span.start_line);
      return tl::unexpected(std::move(error));
    }
  }
  return {};
}

// Dispatches on the statement kind. Helpers are built for the single statement and share cx_, so
// emitted code, flow state and reserved states carry over; loops_ and handler_depth_ are handed on
// so that break and continue inside nested bodies still resolve.
Status StatementCompiler::compile_statement(const va::Statement& statement) {
  return std::visit(
      overloaded{
          [&](const va::Assignment& a) -> Status { return compile_assignment(a.targets, a.value); },
          [&](const va::ActionCall& a) -> Status {
            return ValueCompiler(cx_).compile_action_statement(a);
          },
          [&](const va::SpreadAction& s) -> Status {
            CallPlan plan = build_action_plan(s.action);
            return ForLoopCompiler(cx_, loops_, handler_depth_)
                .compile_spread_statement(s.collection, s.loop_var, std::move(plan));
          },
          [&](const va::ParallelBlock& p) -> Status {
            // All calls are planned before the first is started, so an unknown function in the
            // last call fails before any code for the block is emitted.
            TRELVON_TRY(plans, build_all(p.calls, cx_.functions));
            return ParallelCompiler(cx_).compile_block(std::move(plans));
          },
          [&](const va::ForLoop& f) -> Status {
            return ForLoopCompiler(cx_, loops_, handler_depth_)
                .compile(f.loop_vars, f.iterable, f.block_body.node);
          },
          [&](const va::WhileLoop& w) -> Status { return compile_while(w); },
          [&](const va::Conditional& c) -> Status { return compile_conditional(c); },
          [&](const va::TryExcept& t) -> Status { return compile_try(t); },
          [&](const va::ReturnStmt& r) -> Status {
            return ValueCompiler(cx_).emit_return_value(r.value ? &*r.value : nullptr);
          },
          [&](const va::ExprStmt& e) -> Status {
            return ValueCompiler(cx_).compile_expression_statement(e.expr);
          },
          [&](const va::BreakStmt&) -> Status {
            return compile_loop_control(LoopControlKind::Break);
          },
          [&](const va::ContinueStmt&) -> Status {
            return compile_loop_control(LoopControlKind::Continue);
          },
          [&](const va::SleepStmt& s) -> Status {
            return ValueCompiler(cx_).compile_sleep_statement(s.duration);
          },
      },
      statement.kind);
}

// Emits only the taken edge: when the condition is false, control stays in the current state, and
// the caller must emit what comes next there. A condition containing an awaited call moves to a
// new state first, so the jump lands in whichever state is current after the condition.
Status StatementCompiler::emit_jump_if_condition(const va::SpannedExpr& condition, StateId target) {
  TRELVON_TRY(cond, ValueCompiler(cx_).compile_expr(condition, std::nullopt));
  cx_.emit(ins::jump_if(target, cond.reg()));
  cond.release();
  return {};
}

// Uses three states: m tests the condition, body runs the block and jumps back to m, and exit
// follows the loop. The entry jump goes to m, so a condition that is false at first skips the body
// entirely.
Status StatementCompiler::compile_while(const va::WhileLoop& loop) {
  const FlowState entry = cx_.flow;
  const StateId m = cx_.states.reserve_state();
  const StateId body = cx_.states.reserve_state();
  const StateId exit = cx_.states.reserve_state();
  const WhileLoopPlan plan{entry, m, body, exit};

  cx_.emit(ins::jump(m));
  cx_.end_state();

  cx_.enter(m);
  cx_.flow = plan.condition_flow();
  TRELVON_TRY_STATUS(emit_jump_if_condition(loop.condition, body));
  // Reached when the jump to body was not taken, that is, when the condition is false.
  cx_.emit(ins::jump(exit));
  cx_.end_state();

  // Break goes to exit and continue goes to m, so the condition is tested again. The current
  // handler depth is stored so that a jump out of a try inside the body knows how many handler
  // sets to pop.
  LoopControlStack body_loops = loops_.with_loop(LoopControl{exit, m, handler_depth_});
  cx_.enter(body);
  cx_.flow = plan.body_flow();
  TRELVON_TRY_STATUS(StatementCompiler(cx_, std::move(body_loops), handler_depth_)
                         .compile_block(loop.block_body.node));
  // A body ending in return, break or continue has already closed its state and needs no back
  // edge.
  if (cx_.reachable()) {
    cx_.emit(ins::jump(m));
    cx_.end_state();
  }

  cx_.enter(exit);
  // The body may run zero times, so variables first assigned in it do not count as initialized
  // after the loop.
  cx_.flow = plan.entry_flow;
  return {};
}

// Compiles one if or elif body in its own state, starting from the given flow rather than from
// what a sibling branch left behind. Returns the flow at the end of the body, or an empty optional
// when the body cannot reach the join.
Result<std::optional<FlowState>> StatementCompiler::compile_branch_body(StateId state,
                                                                        const va::Block& block,
                                                                        const FlowState& entry,
                                                                        StateId join) {
  cx_.flow = entry;
  cx_.enter(state);
  TRELVON_TRY_STATUS(compile_block(block));
  if (!cx_.reachable()) return std::optional<FlowState>{};
  FlowState end = cx_.flow;
  cx_.emit(ins::jump(join));
  cx_.end_state();
  return std::optional<FlowState>{std::move(end)};
}

// Emits the condition tests as a chain, then the else part, then the branch bodies. For if a, elif
// b, else: test a and jump to if_state, test b and jump to the elif state, run the else body, jump
// to join_state. The bodies of a and b follow in their own states.
Status StatementCompiler::compile_conditional(const va::Conditional& c) {
  const StateId join_state = cx_.states.reserve_state();
  const StateId if_state = cx_.states.reserve_state();
  std::vector<StateId> elif_states;
  elif_states.reserve(c.elif_branches.size());
  for (std::size_t i = 0; i < c.elif_branches.size(); ++i) {
    elif_states.push_back(cx_.states.reserve_state());
  }
  ConditionalJoin join(cx_.flow, join_state);

  TRELVON_TRY_STATUS(emit_jump_if_condition(c.if_branch.node.condition, if_state));
  for (std::size_t i = 0; i < c.elif_branches.size(); ++i) {
    TRELVON_TRY_STATUS(emit_jump_if_condition(c.elif_branches[i].node.condition, elif_states[i]));
  }
  cx_.flow = join.branch_flow();

  // The else body needs no state of its own: it continues where the last failed test left off.
  if (c.else_branch) {
    TRELVON_TRY_STATUS(compile_block(c.else_branch->node.block_body.node));
    if (cx_.reachable()) {
      join.record_continuation(cx_.flow);
      cx_.emit(ins::jump(join_state));
      cx_.end_state();
    }
  } else {
    // Without an else, control can pass every test and run no body, so this path must be counted
    // in the join too.
    join.record_fallthrough();
    cx_.emit(ins::jump(join_state));
    cx_.end_state();
  }

  TRELVON_TRY(if_flow, compile_branch_body(if_state, c.if_branch.node.block_body.node,
                                           join.entry_flow(), join_state));
  if (if_flow) join.record_continuation(std::move(*if_flow));
  for (std::size_t i = 0; i < c.elif_branches.size(); ++i) {
    TRELVON_TRY(flow, compile_branch_body(elif_states[i], c.elif_branches[i].node.block_body.node,
                                          join.entry_flow(), join_state));
    if (flow) join.record_continuation(std::move(*flow));
  }

  // The join state is entered only if some path reaches it. Otherwise the code stays unreachable
  // and compile_block drops the statements that follow.
  if (auto joined = std::move(join).finish()) {
    cx_.enter(joined->second);
    cx_.flow = std::move(joined->first);
  }
  return {};
}

// Pushes one set of handlers around the try body, with one state per handler. The body and the
// handlers that finish normally all meet at exit.
Status StatementCompiler::compile_try(const va::TryExcept& t) {
  const FlowState entry = cx_.flow;
  const StateId exit = cx_.states.reserve_state();
  std::vector<StateId> handler_states;
  handler_states.reserve(t.handlers.size());
  for (std::size_t i = 0; i < t.handlers.size(); ++i) {
    handler_states.push_back(cx_.states.reserve_state());
  }

  std::vector<ExceptionHandler> handlers;
  handlers.reserve(t.handlers.size());
  for (std::size_t i = 0; i < t.handlers.size(); ++i) {
    const auto& h = t.handlers[i].node;
    std::vector<std::string> types = h.exception_types;
    // A lone "Exception" is passed as an empty type list. A longer list that contains it, such as
    // "Exception" with "ValueError", is passed unchanged.
    if (types.size() == 1 && types[0] == "Exception") types.clear();
    std::optional<RegisterId> dst;
    // The exception variable needs its register now, because the push instruction names it as the
    // handler's destination.
    if (h.exception_var) dst = cx_.frame.get_or_declare_local(*h.exception_var, cx_.flow).reg;
    handlers.push_back(ins::handler(handler_states[i], std::move(types), dst));
  }
  cx_.emit(ins::push_exception_handlers(std::move(handlers)));

  std::vector<FlowState> continuing;
  // The body is compiled one level deeper, so a break or continue leaving it pops this handler
  // set. Handler bodies below use the outer depth and emit no pop for it.
  TRELVON_TRY_STATUS(
      StatementCompiler(cx_, loops_, handler_depth_ + 1).compile_block(t.try_block.node));
  if (cx_.reachable()) {
    continuing.push_back(cx_.flow);
    cx_.emit(ins::pop_exception_handlers(1));
    cx_.emit(ins::jump(exit));
    cx_.end_state();
  }

  for (std::size_t i = 0; i < t.handlers.size(); ++i) {
    const auto& h = t.handlers[i].node;
    cx_.enter(handler_states[i]);
    // The exception can come from any point in the try body, so nothing assigned there may be
    // taken as initialized. Each handler starts from the flow before the try.
    cx_.flow = entry;
    if (h.exception_var) {
      const LocalSlot slot = cx_.frame.get_or_declare_local(*h.exception_var, cx_.flow);
      cx_.flow.mark_initialized(slot.slot);
    }
    TRELVON_TRY_STATUS(
        StatementCompiler(cx_, loops_, handler_depth_).compile_block(h.block_body.node));
    if (cx_.reachable()) {
      continuing.push_back(cx_.flow);
      cx_.emit(ins::jump(exit));
      cx_.end_state();
    }
  }

  // If the body and all handlers end in a terminal, exit is not entered and the code after the try
  // is unreachable.
  if (!continuing.empty()) {
    cx_.enter(exit);
    cx_.flow = FlowState::union_branches(continuing);
  }
  return {};
}

Status StatementCompiler::compile_loop_control(LoopControlKind kind) {
  if (loops_.empty()) return fail(error::LoopControlOutsideLoop{kind});
  const LoopControl& e = loops_.innermost();
  // Pops just the handler sets pushed since the loop began. With a loop at depth 1 and a break at
  // depth 3, 3 - 1 = 2 sets are popped, and the set around the loop stays in place.
  if (e.handler_depth < handler_depth_) {
    cx_.emit(ins::pop_exception_handlers(handler_depth_ - e.handler_depth));
  }
  cx_.emit(ins::jump(kind == LoopControlKind::Break ? e.break_target : e.continue_target));
  cx_.end_state();
  return {};
}

// ------------------------------------------------------------------ assignments

Status StatementCompiler::compile_assignment(const std::vector<std::string>& targets,
                                             const va::SpannedExpr& value) {
  const std::size_t n = targets.size();
  const auto* parallel = std::get_if<va::ParallelExpr>(&value.node.kind);
  const auto* spread = std::get_if<va::SpreadExpr>(&value.node.kind);

  // The order of these checks matters: compile_expr rejects parallel and spread values, so they
  // must be taken out first. A parallel value with no targets falls through to the error for
  // missing targets.
  if (n >= 1 && parallel != nullptr) {
    return ParallelCompiler(cx_).compile_assignment(targets, parallel->calls);
  }
  if (spread != nullptr) {
    if (n >= 2) return unsupported_error(unsupported::SpreadAssignmentTargets{n});
    TRELVON_TRY(plan, build_call_plan(*spread->call, cx_.functions));
    // A ForLoopCompiler built here starts with no enclosing loops.
    ForLoopCompiler loops(cx_, LoopControlStack{}, handler_depth_);
    if (n == 0) {
      return loops.compile_spread_statement(*spread->collection, spread->loop_var, std::move(plan));
    }
    const TargetSlot target = get_or_declare(cx_.frame, cx_.flow, targets[0]);
    // Results are gathered in a fresh register and copied at the end, so the target keeps its old
    // value while the loop runs and the collection or the call may still read it.
    const RegisterId v = cx_.frame.fresh_register();
    TRELVON_TRY_STATUS(
        loops.compile_spread_expr(*spread->collection, spread->loop_var, std::move(plan), v));
    if (v != target.value.reg) cx_.emit(ins::copy(target.value.reg, v));
    mark_initialized(target, cx_.flow);
    return {};
  }
  if (n == 0) return unsupported_error(unsupported::AssignmentWithoutTargets{});

  if (n == 1) {
    // Declaring the target does not initialize it. In x = x with x never assigned, the right side
    // still fails as an unknown variable, since marking comes after the value is compiled.
    const TargetSlot target = get_or_declare(cx_.frame, cx_.flow, targets[0]);
    if (const auto* range = as_range_call(value)) {
      const RegisterId v = cx_.frame.fresh_register();
      TRELVON_TRY_STATUS(
          ForLoopCompiler(cx_, LoopControlStack{}, handler_depth_).compile_range_values(*range, v));
      if (v != target.value.reg) cx_.emit(ins::copy(target.value.reg, v));
      mark_initialized(target, cx_.flow);
      return {};
    }
    TRELVON_TRY(h, ValueCompiler(cx_).compile_expr(value, target.value.reg));
    // A variable compiles to its own register and ignores the requested one, so y = x needs this
    // copy, while x = x needs none.
    if (h.reg() != target.value.reg) cx_.emit(ins::copy(target.value.reg, h.reg()));
    mark_initialized(target, cx_.flow);
    h.release();
    return {};
  }

  // Destructuring: the length is checked exactly at run time.
  std::vector<TargetSlot> slots;
  std::vector<RegisterId> regs;
  slots.reserve(n);
  regs.reserve(n);
  for (const auto& name : targets) {
    slots.push_back(get_or_declare(cx_.frame, cx_.flow, name));
    regs.push_back(slots.back().value.reg);
  }
  ValueCompiler values(cx_);
  TRELVON_TRY(compiled, values.compile_expr(value, std::nullopt));
  // The targets are written one at a time while the source is still being read, so the source must
  // not share a register with any of them.
  RegisterHandle source = values.unalias_source(std::move(compiled), regs);

  const RegisterId length = cx_.frame.fresh_register();
  cx_.emit(ins::length(length, source.reg()));
  const RegisterId expected = cx_.frame.fresh_register();
  cx_.emit(ins::load_const(expected, const_int(static_cast<std::int64_t>(n))));
  const RegisterId equal = cx_.frame.fresh_register();
  cx_.emit(ins::binary(BinaryOpKind::Eq, equal, length, expected));
  const StateId k = cx_.states.reserve_state();
  // With two targets and a three-element value, 3 == 2 is false, so the jump is not taken and the
  // ValueError below is raised before any target is written.
  cx_.emit(ins::jump_if(k, equal));

  const RegisterId type_id = cx_.frame.fresh_register();
  cx_.emit(ins::load_const(type_id, const_string("ValueError")));
  const RegisterId details = cx_.frame.fresh_register();
  cx_.emit(ins::load_const(details, const_none()));
  const RegisterId exception = cx_.frame.fresh_register();
  cx_.emit(ins::make_exception(exception, type_id, details));
  cx_.emit(ins::raise(exception));
  cx_.end_state();

  cx_.enter(k);
  for (std::size_t i = 0; i < n; ++i) {
    const RegisterId position = cx_.frame.fresh_register();
    cx_.emit(ins::load_const(position, const_int(static_cast<std::int64_t>(i))));
    cx_.emit(ins::index(regs[i], source.reg(), position));
    mark_initialized(slots[i], cx_.flow);
  }
  source.release();
  return {};
}

}  // namespace trelvon::vm_compiler_for_ast_old::lowering
