// For-loop and spread (fan-out) lowering. The bytecode has no iteration instruction: every
// loop is spelled out with fresh index registers, comparisons, conditional jumps and
// increments over four states (condition, body, continue, exit).
#include <cstdlib>
#include <tuple>

#include <trelvon/log/log.hpp>

#include "lowering.hpp"

namespace trelvon::vm_compiler_for_ast_old::lowering {

namespace {

const log::Logger logger{"trelvon_vm_compiler_for_ast_old::for_loop"};

// Supplies the name that error values carry. A call node with an empty name falls back to the
// builtin's own, so a message has something to show.
std::string builtin_call_name(const va::FunctionCall& call, const char* default_name) {
  return call.name.empty() ? std::string(default_name) : call.name;
}

// Yields a pointer into the expression itself, or null when it is not a function call or calls a
// different global. Nothing is copied, so the result lives only as long as the syntax tree.
const va::FunctionCall* as_global_call(const va::SpannedExpr& e, va::GlobalFunction g) {
  const auto* f = std::get_if<va::FunctionCall>(&e.node.kind);
  if (f != nullptr && f->global_function == g) return f;
  return nullptr;
}

}  // namespace

// Keyword arguments are rejected before the count is looked at, so a call with both problems
// reports the keywords. The returned range borrows pointers into call.args, and the call must
// therefore outlive it.
Result<RangeLoop> classify_range(const va::FunctionCall& call) {
  const std::string name = builtin_call_name(call, "range");
  if (!call.kwargs.empty()) {
    return unsupported_error(
        unsupported::FunctionCall{name, unsupported::CallReason::KeywordArguments});
  }
  switch (call.args.size()) {
    case 0:
      return fail(error::ArgumentCount{name, 1, 0});
    case 1:
      return RangeLoop{PositiveRange{&call.args[0], nullptr}};
    case 2:
      // PositiveRange lists stop before start, hence the swapped indices: range(2, 7) stores
      // args[1], the 7, as stop and args[0], the 2, as start.
      return RangeLoop{PositiveRange{&call.args[1], &call.args[0]}};
    case 3:
      return RangeLoop{SteppedRange{&call.args[0], &call.args[1], &call.args[2]}};
    default:
      // The expected count is the nearer limit: no arguments report 1, four or more report 3.
      return fail(error::ArgumentCount{name, 3, call.args.size()});
  }
}

// Ranges are recognised first so that they can run on a bare index with no list behind them.
// Enumerate is peeled off one level and kept as a flag, and whatever remains is treated as an
// expression that yields a list.
Result<ResolvedForLoop> ResolvedForLoop::build(const va::SpannedExpr& iterable) {
  if (const auto* range = as_global_call(iterable, va::GlobalFunction::Range)) {
    TRELVON_TRY(r, classify_range(*range));
    return ResolvedForLoop{r, false};
  }
  if (const auto* e = as_global_call(iterable, va::GlobalFunction::Enumerate)) {
    const std::string name = builtin_call_name(*e, "enumerate");
    const va::SpannedExpr* wrapped = nullptr;
    // The wrapped collection may come as the sole positional argument or as the sole keyword
    // argument named items. Other calls without keywords are count errors, and other calls with
    // keywords are unsupported.
    if (e->args.size() == 1 && e->kwargs.empty()) {
      wrapped = &e->args[0];
    } else if (e->args.empty() && e->kwargs.size() == 1 && e->kwargs[0].name == "items") {
      wrapped = &e->kwargs[0].value;
    } else if (e->kwargs.empty()) {
      return fail(error::ArgumentCount{name, 1, e->args.size()});
    } else {
      return unsupported_error(
          unsupported::FunctionCall{name, unsupported::CallReason::KeywordArguments});
    }
    // Enumerate over a range stays a range loop, so no list is built for it. The flag tells
    // compile to keep a position counter beside the index, because the index starts at the range's
    // start and moves by its step.
    if (const auto* range = as_global_call(*wrapped, va::GlobalFunction::Range)) {
      TRELVON_TRY(r, classify_range(*range));
      return ResolvedForLoop{r, true};
    }
    return ResolvedForLoop{wrapped, true};
  }
  return ResolvedForLoop{&iterable, false};
}

// ------------------------------------------------------------------ small emitters

ForLoopPlan ForLoopCompiler::make_plan() {
  // The plan takes the flow state as it stands before the loop, which finish_loop puts back at the
  // exit. The zero ids are placeholders until the four states are reserved below.
  ForLoopPlan plan{cx_.flow, StateId{0}, StateId{0}, StateId{0}, StateId{0}};
  plan.condition_state = cx_.states.reserve_state();
  plan.body_state = cx_.states.reserve_state();
  plan.continue_state = cx_.states.reserve_state();
  plan.exit_state = cx_.states.reserve_state();
  // Closes the state that leads into the loop and opens the condition. Registers that must be set
  // once have to be loaded before this point: whatever is emitted afterwards lands in the
  // condition state, which runs again on each pass.
  cx_.emit(ins::jump(plan.condition_state));
  cx_.end_state();
  cx_.enter(plan.condition_state);
  cx_.flow = plan.condition_flow();
  return plan;
}

// Emits a two-way branch and closes the current state, so the caller has to enter another state
// before emitting more. The unconditional jump is reached only when jump_if does not take its
// branch.
void ForLoopCompiler::emit_compare_and_branch(BinaryOpKind kind, RegisterId a, RegisterId b,
                                              StateId then_state, StateId else_state) {
  TemporaryRegister test = cx_.frame.allocate_temporary_register();
  cx_.emit(ins::binary(kind, test.reg(), a, b));
  cx_.emit(ins::jump_if(then_state, test.reg()));
  cx_.emit(ins::jump(else_state));
  cx_.end_state();
  test.release();
}

// On success the caller owns the temporary and must release it. On a lowering error it is released
// here, since no caller would receive it.
Result<TemporaryRegister> ForLoopCompiler::compile_temporary_int_literal(std::int64_t n) {
  TemporaryRegister reg = cx_.frame.allocate_temporary_register();
  auto value = lower_const_value(va::LiteralValue{n});
  if (!value) {
    reg.release();
    return fail(error::LiteralLowering{value.error()});
  }
  cx_.emit(ins::load_const(reg.reg(), std::move(*value)));
  return reg;
}

// Increments a register in place. The literal 1 is loaded next to the addition, so the temporary
// is needed only for these two instructions and does not occupy a register across the loop body.
Status ForLoopCompiler::emit_add_assign_immediate(RegisterId reg) {
  TRELVON_TRY(one, compile_temporary_int_literal(1));
  cx_.emit(ins::binary(BinaryOpKind::Add, reg, reg, one.reg()));
  one.release();
  return {};
}

// The target passed to compile_expr is a request, not a guarantee: the value may come back in
// another register. The copy covers that case and is skipped when the value is already in place.
Status ForLoopCompiler::compile_expr_into_register(const va::SpannedExpr& expr, RegisterId target) {
  TRELVON_TRY(h, ValueCompiler(cx_).compile_expr(expr, target));
  if (h.reg() != target) cx_.emit(ins::copy(target, h.reg()));
  h.release();
  return {};
}

// Evaluates the bounds once, before the loop, in the order start, stop, step. Each gets a fresh
// register, so a loop over range(n) keeps its limit even when the body assigns a new value to n.
Result<RangeRegisters> ForLoopCompiler::compile_range_registers(const RangeLoop& range) {
  RangeRegisters out{RegisterId{0}, RegisterId{0}, std::nullopt};
  if (const auto* p = std::get_if<PositiveRange>(&range)) {
    out.index = cx_.frame.fresh_register();
    // A one-argument range has no start expression: range(5) begins with index 0 and stop 5.
    if (p->start != nullptr) {
      TRELVON_TRY_STATUS(compile_expr_into_register(*p->start, out.index));
    } else {
      cx_.emit(ins::load_const(out.index, const_int(0)));
    }
    out.stop = cx_.frame.fresh_register();
    TRELVON_TRY_STATUS(compile_expr_into_register(*p->stop, out.stop));
  } else {
    const auto& s = std::get<SteppedRange>(range);
    out.index = cx_.frame.fresh_register();
    TRELVON_TRY_STATUS(compile_expr_into_register(*s.start, out.index));
    out.stop = cx_.frame.fresh_register();
    TRELVON_TRY_STATUS(compile_expr_into_register(*s.stop, out.stop));
    out.step = cx_.frame.fresh_register();
    TRELVON_TRY_STATUS(compile_expr_into_register(*s.step, *out.step));
  }
  return out;
}

// Without a step this is a plain less-than loop. With one, the condition needs two further states,
// because the direction is known only at run time. Either way the body state is current on return,
// ready for the caller's instructions.
Result<ForLoopPlan> ForLoopCompiler::open_range_loop(const RangeRegisters& registers) {
  if (!registers.step) return open_counted_loop(registers.index, registers.stop);
  const ForLoopPlan plan = make_plan();
  TRELVON_TRY_STATUS(
      emit_stepped_range_condition(plan, registers.index, registers.stop, *registers.step));
  cx_.enter(plan.body_state);
  cx_.flow = plan.body_flow();
  return plan;
}

// The comparison comes before the first pass, so a bound of 0, such as the length of an empty
// list, goes straight to the exit without running the body.
ForLoopPlan ForLoopCompiler::open_counted_loop(RegisterId index, RegisterId bound) {
  const ForLoopPlan plan = make_plan();
  emit_compare_and_branch(BinaryOpKind::Lt, index, bound, plan.body_state, plan.exit_state);
  cx_.enter(plan.body_state);
  cx_.flow = plan.body_flow();
  return plan;
}

// The length is read once, ahead of the loop, so the bound stays fixed while the body runs. For a
// list of three items the pair starts as index 0 and length 3.
std::pair<RegisterId, RegisterId> ForLoopCompiler::list_positions(RegisterId list) {
  const RegisterId index = cx_.frame.fresh_register();
  cx_.emit(ins::load_const(index, const_int(0)));
  const RegisterId length = cx_.frame.fresh_register();
  cx_.emit(ins::length(length, list));
  return {index, length};
}

// Picks the comparison from the sign of the step at run time, on each pass. A positive step
// continues while index < stop, a negative one while index > stop, and a zero step goes to the
// exit at once. For range(10, 0, -3) the index takes 10, 7, 4 and 1; then -2 > 0 fails and the
// loop ends.
Status ForLoopCompiler::emit_form_b(const ForLoopPlan& plan, SignStates signs, RegisterId index,
                                    RegisterId stop, RegisterId step) {
  TRELVON_TRY(zero, compile_temporary_int_literal(0));
  TemporaryRegister positive_test = cx_.frame.allocate_temporary_register();
  cx_.emit(ins::binary(BinaryOpKind::Gt, positive_test.reg(), step, zero.reg()));
  cx_.emit(ins::jump_if(signs.positive, positive_test.reg()));
  TemporaryRegister negative_test = cx_.frame.allocate_temporary_register();
  cx_.emit(ins::binary(BinaryOpKind::Lt, negative_test.reg(), step, zero.reg()));
  cx_.emit(ins::jump_if(signs.negative, negative_test.reg()));
  cx_.emit(ins::jump(plan.exit_state));
  cx_.end_state();

  // Both sign states are entered by a jump from the condition, so each starts from the condition's
  // flow state and not from what was emitted just before it. Each comparison closes its own state,
  // which lets the next one be entered.
  cx_.enter(signs.positive);
  cx_.flow = plan.condition_flow();
  emit_compare_and_branch(BinaryOpKind::Lt, index, stop, plan.body_state, plan.exit_state);
  cx_.enter(signs.negative);
  cx_.flow = plan.condition_flow();
  emit_compare_and_branch(BinaryOpKind::Gt, index, stop, plan.body_state, plan.exit_state);

  negative_test.release();
  positive_test.release();
  zero.release();
  return {};
}

// Reserves the sign states after the plan's four. The compile method reserves its pair before
// make_plan and calls emit_form_b directly, so the two paths reserve their states in a different
// order.
Status ForLoopCompiler::emit_stepped_range_condition(const ForLoopPlan& plan, RegisterId index,
                                                     RegisterId stop, RegisterId step) {
  const StateId positive = cx_.states.reserve_state();
  const StateId negative = cx_.states.reserve_state();
  return emit_form_b(plan, SignStates{positive, negative}, index, stop, step);
}

// ------------------------------------------------------------------ bindings

Status ForLoopCompiler::compile_value_bindings(const std::vector<std::string>& targets,
                                               RegisterId value) {
  // With no targets the loop still runs but binds nothing. A single target takes the whole value,
  // while several take it apart by position: for targets a and b, a gets element 0 and b gets
  // element 1.
  if (targets.empty()) return {};
  if (targets.size() == 1) {
    const LocalSlot slot = cx_.frame.get_or_declare_local(targets[0], cx_.flow);
    // A target that already lives in the value's register needs no copy, only the mark that it is
    // initialized.
    if (slot.reg != value) cx_.emit(ins::copy(slot.reg, value));
    cx_.flow.mark_initialized(slot.slot);
    return {};
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    TRELVON_TRY(position, compile_temporary_int_literal(static_cast<std::int64_t>(i)));
    const LocalSlot slot = cx_.frame.get_or_declare_local(targets[i], cx_.flow);
    cx_.emit(ins::index(slot.reg, value, position.reg()));
    // The mark is made on the body's flow state. It does not carry past the loop, because
    // finish_loop restores the flow from before it.
    cx_.flow.mark_initialized(slot.slot);
    position.release();
  }
  return {};
}

// Without enumerate the position is ignored and the value is bound directly. With it, the number
// of targets decides the shape: one target receives a two-element list, two targets receive
// position and value separately.
Status ForLoopCompiler::compile_loop_bindings(const std::vector<std::string>& targets,
                                              bool enumerate, RegisterId value,
                                              std::optional<RegisterId> position) {
  if (!enumerate) return compile_value_bindings(targets, value);
  // A missing position is an internal error, not a user error, so it aborts. The compile method
  // keeps to this by passing the list index, or the counter it creates for an enumerated range.
  if (!position) {
    logger.error("enumerate loops require an index register");
    std::abort();
  }
  switch (targets.size()) {
    case 0:
      return {};
    case 1: {
      const LocalSlot slot = cx_.frame.get_or_declare_local(targets[0], cx_.flow);
      cx_.emit(ins::make_list(slot.reg, {*position, value}));
      cx_.flow.mark_initialized(slot.slot);
      return {};
    }
    case 2: {
      // Position comes first: the second pass over enumerate(["a", "b"]) copies 1 into the first
      // target and "b" into the second.
      const RegisterId sources[2] = {*position, value};
      for (std::size_t i = 0; i < 2; ++i) {
        const LocalSlot slot = cx_.frame.get_or_declare_local(targets[i], cx_.flow);
        if (slot.reg != sources[i]) cx_.emit(ins::copy(slot.reg, sources[i]));
        cx_.flow.mark_initialized(slot.slot);
      }
      return {};
    }
    default: {
      TemporaryRegister pair = cx_.frame.allocate_temporary_register();
      cx_.emit(ins::make_list(pair.reg(), {*position, value}));
      // The outcome is held until the pair has been released, so the temporary is given back on
      // failure as well as on success.
      auto bound = compile_value_bindings(targets, pair.reg());
      pair.release();
      return bound;
    }
  }
}

// ------------------------------------------------------------------ loop frame

Status ForLoopCompiler::compile_empty_body(const ForLoopPlan& plan) {
  // The fan-out, join and range-values bodies end with an empty block, compiled through the
  // statement lowering like any body.
  const va::Block empty;
  // Takes the same route as a written body, with this loop's exit and continue states on the
  // control stack. Callers emit their own per-element instructions into the body state first.
  TRELVON_TRY_STATUS(
      StatementCompiler(
          cx_, loops_.with_loop(LoopControl{plan.exit_state, plan.continue_state, handler_depth_}),
          handler_depth_)
          .compile_block(empty));
  // Only an open state can take the jump. Once a state has ended there is no current one to emit
  // into.
  if (cx_.reachable()) {
    cx_.emit(ins::jump(plan.continue_state));
    cx_.end_state();
  }
  return {};
}

// Completes the cycle and must come after the body. The increment sits in the continue state, so a
// pass cut short by a continue jump still advances the index. Without that the condition would
// test the same value again.
Status ForLoopCompiler::finish_loop(const ForLoopPlan& plan, RegisterId index,
                                    std::optional<RegisterId> step,
                                    std::optional<RegisterId> counter) {
  cx_.enter(plan.continue_state);
  cx_.flow = plan.continue_flow();
  if (step) {
    cx_.emit(ins::binary(BinaryOpKind::Add, index, index, *step));
  } else {
    TRELVON_TRY_STATUS(emit_add_assign_immediate(index));
  }
  // The counter goes up by 1 whatever the step is. Enumerating range(10, 0, -3) gives the pairs 0
  // and 10, 1 and 7, 2 and 4, 3 and 1.
  if (counter) TRELVON_TRY_STATUS(emit_add_assign_immediate(*counter));
  cx_.emit(ins::jump(plan.condition_state));
  cx_.end_state();
  cx_.enter(plan.exit_state);
  // The body may have run zero times, so variables first set inside it cannot count as initialized
  // after the loop. Restoring the entry flow drops those marks.
  cx_.flow = plan.entry_flow;
  return {};
}

// Emits in execution order: bounds or list first, then condition, body, increment and exit. Lists
// and ranges share the later steps because both are reduced to an index and a stop, where a list's
// stop is its length.
Status ForLoopCompiler::compile(const std::vector<std::string>& targets,
                                const va::SpannedExpr& iterable, const va::Block& body) {
  TRELVON_TRY(resolved, ResolvedForLoop::build(iterable));

  RegisterId index{0};
  std::optional<RegisterId> step, counter, stop, list;
  std::optional<SignStates> signs;
  if (const auto* range = std::get_if<RangeLoop>(&resolved.kind)) {
    TRELVON_TRY(registers, compile_range_registers(*range));
    index = registers.index;
    stop = registers.stop;
    step = registers.step;
    if (resolved.enumerate) {
      counter = cx_.frame.fresh_register();
      cx_.emit(ins::load_const(*counter, const_int(0)));
    }
    if (step) {
      const StateId positive = cx_.states.reserve_state();
      const StateId negative = cx_.states.reserve_state();
      signs = SignStates{positive, negative};
    }
  } else {
    const auto* values = std::get<const va::SpannedExpr*>(resolved.kind);
    // The list is put in a register of its own even when it is a plain variable, so assigning to
    // that variable in the body does not change what the loop walks over.
    list = cx_.frame.fresh_register();
    TRELVON_TRY_STATUS(compile_expr_into_register(*values, *list));
    std::tie(index, stop) = list_positions(*list);
  }

  const ForLoopPlan plan = make_plan();
  if (signs) {
    TRELVON_TRY_STATUS(emit_form_b(plan, *signs, index, *stop, *step));
  } else {
    emit_compare_and_branch(BinaryOpKind::Lt, index, *stop, plan.body_state, plan.exit_state);
  }

  // Statements in the body find their jump targets here: the exit state for leaving the loop and
  // the continue state for the next pass. The enclosing loops stay on the stack beneath this
  // entry.
  LoopControlStack body_loops =
      loops_.with_loop(LoopControl{plan.exit_state, plan.continue_state, handler_depth_});
  cx_.enter(plan.body_state);
  cx_.flow = plan.body_flow();
  if (list) {
    TemporaryRegister element = cx_.frame.allocate_temporary_register();
    cx_.emit(ins::index(element.reg(), *list, index));
    // The list index doubles as the enumerate position, so list loops need no separate counter.
    // The result is checked only after the element temporary is released, which keeps the error
    // path from holding on to it.
    auto bound = compile_loop_bindings(targets, resolved.enumerate, element.reg(), index);
    element.release();
    TRELVON_TRY_STATUS(std::move(bound));
  } else {
    // The index itself is the value here. It is copied into the target's register, so assigning to
    // the loop variable in the body does not disturb the iteration.
    TRELVON_TRY_STATUS(compile_loop_bindings(targets, resolved.enumerate, index, counter));
  }
  TRELVON_TRY_STATUS(
      StatementCompiler(cx_, std::move(body_loops), handler_depth_).compile_block(body));
  // A body that has already left its state, for instance through a jump out of the loop, gets no
  // second jump.
  if (cx_.reachable()) {
    cx_.emit(ins::jump(plan.continue_state));
    cx_.end_state();
  }
  return finish_loop(plan, index, step, counter);
}

// Builds the range as a list in dst by running a loop that appends its own index. For range(2, 8,
// 3) it appends 2 and 5, then stops because 8 < 8 is false. The arguments are classified first, so
// a malformed call emits nothing.
Status ForLoopCompiler::compile_range_values(const va::FunctionCall& call, RegisterId dst) {
  TRELVON_TRY(range, classify_range(call));
  cx_.emit(ins::make_list(dst, {}));
  TRELVON_TRY(registers, compile_range_registers(range));
  const auto [index, stop, step] = registers;
  TRELVON_TRY(plan, open_range_loop(registers));
  cx_.emit(ins::list_append(dst, dst, index));
  TRELVON_TRY_STATUS(compile_empty_body(plan));
  return finish_loop(plan, index, step, std::nullopt);
}

// ------------------------------------------------------------------ spreads

Status ForLoopCompiler::compile_spread_fanout_iteration(std::string_view loop_var,
                                                        RegisterId element, CallPlan& plan,
                                                        RegisterId promises) {
  // The loop variable is not declared as a local. The alias maps its name straight to the element
  // register while the call's arguments are compiled.
  ValueCompiler values(cx_, Alias{loop_var, element});
  // Moving the plan out is fine because this method runs once per compiled loop. It is the emitted
  // call start that repeats, once per element.
  TRELVON_TRY(promise, values.compile_call_start(std::move(plan), std::nullopt));
  cx_.emit(ins::list_append(promises, promises, promise.value.reg()));
  promise.value.release();
  return {};
}

// Starts one call per element and appends each promise to the list, awaiting none of them. The
// index register is returned so that the join loop can use it again.
Result<RegisterId> ForLoopCompiler::compile_spread_fanout(const va::SpannedExpr& collection,
                                                          std::string_view loop_var, CallPlan& plan,
                                                          RegisterId promises,
                                                          std::optional<RegisterId>& length) {
  TRELVON_TRY(resolved, ResolvedForLoop::build(collection));
  if (const auto* range = std::get_if<RangeLoop>(&resolved.kind)) {
    TRELVON_TRY(registers, compile_range_registers(*range));
    const auto [index, stop, step] = registers;
    TRELVON_TRY(loop, open_range_loop(registers));
    TRELVON_TRY_STATUS(compile_spread_fanout_iteration(loop_var, index, plan, promises));
    TRELVON_TRY_STATUS(compile_empty_body(loop));
    TRELVON_TRY_STATUS(finish_loop(loop, index, step, std::nullopt));
    // A range leaves no usable length: range(2, 5) has stop 5 but starts only three calls.
    // Clearing it makes the join measure the promise list instead.
    length.reset();
    return index;
  }

  // A value collection: a plain variable is read in place, anything else is evaluated once
  // into a fresh register.
  const auto* values = std::get<const va::SpannedExpr*>(resolved.kind);
  RegisterId list{0};
  if (std::holds_alternative<va::Variable>(values->node.kind)) {
    TRELVON_TRY(h, ValueCompiler(cx_).compile_expr(*values, std::nullopt));
    list = h.reg();
  } else {
    list = cx_.frame.fresh_register();
    TRELVON_TRY_STATUS(compile_expr_into_register(*values, list));
  }
  const auto [index, len] = list_positions(list);
  const ForLoopPlan loop = open_counted_loop(index, len);
  TemporaryRegister element = cx_.frame.allocate_temporary_register();
  cx_.emit(ins::index(element.reg(), list, index));
  auto started = compile_spread_fanout_iteration(loop_var, element.reg(), plan, promises);
  element.release();
  TRELVON_TRY_STATUS(std::move(started));
  TRELVON_TRY_STATUS(compile_empty_body(loop));
  TRELVON_TRY_STATUS(finish_loop(loop, index, std::nullopt, std::nullopt));
  // One promise is appended per element, so the collection's length is also the number of promises
  // and the join can reuse it as its bound.
  length = len;
  return index;
}

// Awaits the promises in the order they were started, so collected results follow the order of the
// collection, whichever call finishes first. When collect is true, dst must hold a register,
// because it is dereferenced without a check.
Status ForLoopCompiler::compile_spread_join(
    RegisterId promises, bool collect, std::optional<RegisterId> dst,
    std::optional<std::pair<RegisterId, RegisterId>> index_and_length) {
  RegisterId index{0}, bound{0};
  if (index_and_length) {
    index = index_and_length->first;
    bound = index_and_length->second;
    // The fan-out loop left this index at the length, so it has to go back to 0. Otherwise the
    // first comparison would fail and no promise would be awaited.
    cx_.emit(ins::load_const(index, const_int(0)));
  } else {
    std::tie(index, bound) = list_positions(promises);
  }
  const ForLoopPlan loop = open_counted_loop(index, bound);
  TemporaryRegister awaited = cx_.frame.allocate_temporary_register();
  cx_.emit(ins::index(awaited.reg(), promises, index));
  // An await names the state in which execution resumes, so the code that uses the result must go
  // into that new state. The temporary serves as both promise and result, which saves a register.
  const StateId resume = cx_.states.reserve_state();
  cx_.emit(ins::await(awaited.reg(), awaited.reg(), resume));
  cx_.enter(resume);
  if (collect) cx_.emit(ins::list_append(*dst, *dst, awaited.reg()));
  awaited.release();
  TRELVON_TRY_STATUS(compile_empty_body(loop));
  return finish_loop(loop, index, std::nullopt, std::nullopt);
}

// Runs two loops one after the other: the first starts all calls, the second awaits them, so the
// calls can overlap. An empty collection leaves dst as the empty list made here.
Status ForLoopCompiler::compile_spread_expr(const va::SpannedExpr& collection,
                                            std::string_view loop_var, CallPlan plan,
                                            RegisterId dst) {
  cx_.emit(ins::make_list(dst, {}));
  const RegisterId promises = cx_.frame.fresh_register();
  cx_.emit(ins::make_list(promises, {}));
  std::optional<RegisterId> length;
  TRELVON_TRY(index, compile_spread_fanout(collection, loop_var, plan, promises, length));
  std::optional<std::pair<RegisterId, RegisterId>> reuse;
  if (length) reuse = std::pair{index, *length};
  return compile_spread_join(promises, true, dst, reuse);
}

// Same two loops, but the results are dropped. The promises are still awaited, so execution does
// not pass this statement until the calls have completed.
Status ForLoopCompiler::compile_spread_statement(const va::SpannedExpr& collection,
                                                 std::string_view loop_var, CallPlan plan) {
  const RegisterId promises = cx_.frame.fresh_register();
  cx_.emit(ins::make_list(promises, {}));
  std::optional<RegisterId> length;
  TRELVON_TRY(index, compile_spread_fanout(collection, loop_var, plan, promises, length));
  std::optional<std::pair<RegisterId, RegisterId>> reuse;
  if (length) reuse = std::pair{index, *length};
  return compile_spread_join(promises, false, std::nullopt, reuse);
}

}  // namespace trelvon::vm_compiler_for_ast_old::lowering
