// Expression and call lowering.
#include "lowering.hpp"
#include "overloaded.hpp"

#include <trelvon/vm_compiler_for_ast_old_action_ref/action_ref.hpp>

namespace trelvon::vm_compiler_for_ast_old::lowering {

namespace {
// Falls back to the global function's own name when the call carries none, so the error text is
// not left blank.
std::string builtin_name(const va::FunctionCall& call) {
  if (!call.name.empty() || !call.global_function) return call.name;
  return va::global_function_name(*call.global_function);
}
}  // namespace

// Releases every handle but leaves the vector's size unchanged; the handles must not be used for
// registers afterwards.
void release_all(std::vector<RegisterHandle>& handles) {
  for (auto& h : handles) h.release();
}

// ------------------------------------------------------------------ call plans

Result<CallPlan> build_function_plan(const va::FunctionCall& call, const FunctionTable& functions) {
  // Global functions have no entry to plan against here. Len is lowered by compile_expr before it
  // gets this far, and range values are handled by the assignment code.
  if (call.global_function) {
    return unsupported_error(
        unsupported::FunctionCall{builtin_name(call), unsupported::CallReason::GlobalFunctions});
  }
  const KnownFunction* callee = functions.get(call.name);
  if (callee == nullptr) return fail(error::UnknownFunction{call.name});
  const std::size_t n = callee->inputs.size();
  const std::size_t given = call.args.size() + call.kwargs.size();
  // Checking the total first keeps the positional loop within slots, since args.size() cannot
  // exceed n. It also means that missing and surplus arguments are reported alike, before any
  // keyword is looked at.
  if (given != n) return fail(error::ArgumentCount{call.name, n, given});

  FunctionCallPlan plan;
  plan.function_id = callee->function_id;
  // Maps each callee input to the index of its argument expression. For inputs a, b, c and the
  // call f(1, c=3, b=2), the arguments are stored as 1, 3, 2 and the slots become 0, 2, 1.
  // Expressions are thus evaluated in source order but passed in declared order.
  std::vector<std::optional<std::size_t>> slots(n);
  for (std::size_t j = 0; j < call.args.size(); ++j) {
    slots[j] = j;
    // The plan keeps pointers into the syntax tree, so the call must outlive the plan.
    plan.arguments.push_back(&call.args[j]);
  }
  for (const auto& kw : call.kwargs) {
    // The value n stands for "not found", as valid inputs are 0 to n - 1.
    std::size_t input = n;
    for (std::size_t i = 0; i < n; ++i) {
      if (callee->inputs[i] == kw.name) {
        input = i;
        break;
      }
    }
    if (input == n) return fail(error::UnknownInput{call.name, kw.name});
    // Catches both a keyword given twice and a keyword naming an input already filled by position.
    if (slots[input]) return fail(error::DuplicateArgument{call.name, kw.name});
    slots[input] = plan.arguments.size();
    plan.arguments.push_back(&kw.value);
  }
  plan.input_slots.reserve(n);
  // Every slot is filled by now: there are exactly n arguments, and each took a different input,
  // so the dereference has a value.
  for (const auto& s : slots) plan.input_slots.push_back(*s);
  return CallPlan{std::move(plan)};
}

// Cannot report an error, unlike the function plan. The kwargs and policies are held by pointer,
// so the call must stay alive until the plan has been started.
CallPlan build_action_plan(const va::ActionCall& call) {
  return CallPlan{ActionCallPlan{vm_compiler_for_ast_old_action_ref::lower_action_ref(call),
                                 &call.kwargs, call.action_name, &call.policies}};
}

Result<CallPlan> build_call_plan(const va::Call& call, const FunctionTable& functions) {
  if (const auto* f = std::get_if<va::FunctionCall>(&call.kind)) {
    return build_function_plan(*f, functions);
  }
  return build_action_plan(std::get<va::ActionCall>(call.kind));
}

// Plans come back in call order. The first failure ends the loop and drops the plans made so far;
// no code is emitted here.
Result<std::vector<CallPlan>> build_all(const std::vector<va::Call>& calls,
                                        const FunctionTable& functions) {
  std::vector<CallPlan> plans;
  plans.reserve(calls.size());
  for (const auto& c : calls) {
    TRELVON_TRY(plan, build_call_plan(c, functions));
    plans.push_back(std::move(plan));
  }
  return plans;
}

// ------------------------------------------------------------------ expressions

RegisterHandle ValueCompiler::result_register(std::optional<RegisterId> dst) {
  // A caller's register is wrapped as a plain handle; without one, a temporary is allocated.
  // Callers release both kinds in the same way.
  if (dst) return RegisterHandle::plain(*dst);
  return RegisterHandle(cx_.frame.allocate_temporary_register());
}

Result<RegisterHandle> ValueCompiler::compile_variable(const std::string& name) {
  // The alias is looked up before the locals, so it hides a local of the same name. Both results
  // are the variable's existing register, with no copy made; code that needs the value elsewhere
  // must copy it.
  if (alias_ && alias_->name == name) return RegisterHandle::plain(alias_->reg);
  if (auto local = cx_.frame.resolve_initialized_local(name, cx_.flow)) {
    return RegisterHandle::plain(local->reg);
  }
  return fail(error::UnknownVariable{name});
}

Result<RegisterHandle> ValueCompiler::compile_literal(const va::LiteralValue& literal,
                                                      std::optional<RegisterId> dst) {
  RegisterHandle out = result_register(dst);
  auto value = lower_const_value(literal);
  if (!value) {
    // The register was taken before the literal was lowered, so the failure path has to give it
    // back.
    out.release();
    return fail(error::LiteralLowering{value.error()});
  }
  cx_.emit(ins::load_const(out.reg(), std::move(*value)));
  return out;
}

// Evaluates the expressions left to right and keeps each result register held until the caller
// releases the whole list. On failure the handles gathered so far are released here, so the caller
// has nothing to clean up.
Result<std::vector<RegisterHandle>> ValueCompiler::compile_expr_registers(
    const std::vector<const va::SpannedExpr*>& exprs) {
  std::vector<RegisterHandle> handles;
  handles.reserve(exprs.size());
  for (const auto* e : exprs) {
    auto h = compile_expr(*e, std::nullopt);
    if (!h) {
      release_all(handles);
      return fail(std::move(h).error());
    }
    handles.push_back(std::move(*h));
  }
  return handles;
}

// Evaluates an expression and returns the handle that holds its value. The dst is a request, not a
// guarantee: a variable returns its own register, so callers must compare reg() with what they
// asked for. The caller releases the returned handle.
Result<RegisterHandle> ValueCompiler::compile_expr(const va::SpannedExpr& spanned,
                                                   std::optional<RegisterId> dst) {
  const va::Expr& expr = spanned.node;
  return std::visit(
      overloaded{
          [&](const va::Literal& l) -> Result<RegisterHandle> {
            return compile_literal(l.value, dst);
          },
          [&](const va::Variable& v) -> Result<RegisterHandle> { return compile_variable(v.name); },
          [&](const va::BinaryOp& b) -> Result<RegisterHandle> {
            // Operands are not given dst, because a later operand may still read it. With x = 5,
            // compiling x = (1 + 2) * x straight into x would overwrite 5 with 3 and give 9
            // instead of 15.
            TRELVON_TRY(left, compile_expr(*b.left, std::nullopt));
            auto right = compile_expr(*b.right, std::nullopt);
            if (!right) {
              left.release();
              return fail(std::move(right).error());
            }
            // The output is chosen while both operands are still held, so a new temporary is
            // separate from theirs.
            RegisterHandle out = result_register(dst);
            cx_.emit(ins::binary(b.op, out.reg(), left.reg(), right->reg()));
            right->release();
            left.release();
            return out;
          },
          [&](const va::UnaryOp& u) -> Result<RegisterHandle> {
            TRELVON_TRY(operand, compile_expr(*u.operand, std::nullopt));
            RegisterHandle out = result_register(dst);
            cx_.emit(ins::unary(u.op, out.reg(), operand.reg()));
            operand.release();
            return out;
          },
          [&](const va::ListExpr& l) -> Result<RegisterHandle> {
            std::vector<const va::SpannedExpr*> elements;
            elements.reserve(l.elements.size());
            for (const auto& e : l.elements) elements.push_back(&e);
            TRELVON_TRY(items, compile_expr_registers(elements));
            RegisterHandle out = result_register(dst);
            std::vector<RegisterId> regs;
            regs.reserve(items.size());
            for (const auto& h : items) regs.push_back(h.reg());
            cx_.emit(ins::make_list(out.reg(), std::move(regs)));
            release_all(items);
            return out;
          },
          [&](const va::DictExpr& d) -> Result<RegisterHandle> {
            std::vector<RegisterHandle> handles;  // key, value, key, value, ...
            handles.reserve(d.entries.size() * 2);
            for (const auto& entry : d.entries) {
              // Each key is evaluated just before its own value, entry by entry.
              for (const auto* part : {entry.key.get(), entry.value.get()}) {
                auto h = compile_expr(*part, std::nullopt);
                if (!h) {
                  release_all(handles);
                  return fail(std::move(h).error());
                }
                handles.push_back(std::move(*h));
              }
            }
            RegisterHandle out = result_register(dst);
            std::vector<DictEntrySpec> entries;
            entries.reserve(d.entries.size());
            // The list has an even length, since a failure on either part returns early. Entry 1,
            // for instance, is read from handles 2 and 3.
            for (std::size_t i = 0; i < handles.size(); i += 2) {
              entries.push_back(DictEntrySpec{handles[i].reg(), handles[i + 1].reg()});
            }
            cx_.emit(ins::make_dict(out.reg(), std::move(entries)));
            release_all(handles);
            return out;
          },
          [&](const va::IndexAccess& i) -> Result<RegisterHandle> {
            TRELVON_TRY(object, compile_expr(*i.object, std::nullopt));
            auto index = compile_expr(*i.index, std::nullopt);
            if (!index) {
              object.release();
              return fail(std::move(index).error());
            }
            RegisterHandle out = result_register(dst);
            cx_.emit(ins::index(out.reg(), object.reg(), index->reg()));
            index->release();
            object.release();
            return out;
          },
          [&](const va::DotAccess& d) -> Result<RegisterHandle> {
            TRELVON_TRY(object, compile_expr(*d.object, std::nullopt));
            RegisterHandle out = result_register(dst);
            cx_.emit(ins::dot(out.reg(), object.reg(), d.attribute));
            object.release();
            return out;
          },
          [&](const va::FunctionCall& f) -> Result<RegisterHandle> {
            // Len becomes a single instruction with no promise and no await, so it does not split
            // the state as a call does. Keyword arguments are rejected before the count is
            // checked.
            if (f.global_function == va::GlobalFunction::Len) {
              if (!f.kwargs.empty()) {
                return unsupported_error(
                    unsupported::FunctionCall{f.name, unsupported::CallReason::KeywordArguments});
              }
              if (f.args.size() != 1) {
                return fail(error::ArgumentCount{f.name, 1, f.args.size()});
              }
              TRELVON_TRY(arg, compile_expr(f.args[0], std::nullopt));
              RegisterHandle out = result_register(dst);
              cx_.emit(ins::length(out.reg(), arg.reg()));
              arg.release();
              return out;
            }
            TRELVON_TRY(plan, build_function_plan(f, cx_.functions));
            return compile_call(std::move(plan), dst);
          },
          [&](const va::ActionCall& a) -> Result<RegisterHandle> {
            return compile_call(build_action_plan(a), dst);
          },
          [&](const va::ParallelExpr&) -> Result<RegisterHandle> {
            // Parallel and spread values are lowered by the assignment code, which takes them out
            // before calling compile_expr. One that gets here is nested in another expression or
            // used where a plain value is expected.
            return unsupported_error(unsupported::ParallelExpression{});
          },
          [&](const va::SpreadExpr&) -> Result<RegisterHandle> {
            return unsupported_error(unsupported::SpreadExpression{});
          },
      },
      expr.kind);
}

// ------------------------------------------------------------------ calls

Result<PromiseRegister> ValueCompiler::compile_call_start(CallPlan plan,
                                                          std::optional<RegisterId> dst) {
  // Starts a call without waiting for it and returns the register that holds its promise; the
  // caller must await it to get the result. With dst set, the promise itself is written there. The
  // register is taken before the arguments are compiled, so every later failure has to release it.
  RegisterHandle promise = result_register(dst);
  if (auto* f = std::get_if<FunctionCallPlan>(&plan)) {
    auto args = compile_expr_registers(f->arguments);
    if (!args) {
      promise.release();
      return fail(std::move(args).error());
    }
    std::vector<RegisterId> regs;
    regs.reserve(f->input_slots.size());
    // Reorders the registers from source order to the callee's input order: slots 0, 2, 1 pass
    // arguments 0, 2 and 1.
    for (std::size_t slot : f->input_slots) regs.push_back((*args)[slot].reg());
    cx_.emit(ins::call(promise.reg(), f->function_id, std::move(regs)));
    release_all(*args);
    return PromiseRegister{std::move(promise)};
  }

  // Action arguments are passed in the order written, with no reordering by name.
  auto& a = std::get<ActionCallPlan>(plan);
  std::vector<const va::SpannedExpr*> values;
  values.reserve(a.kwargs->size());
  for (const auto& kw : *a.kwargs) values.push_back(&kw.value);
  auto args = compile_expr_registers(values);
  if (!args) {
    promise.release();
    return fail(std::move(args).error());
  }
  std::vector<RegisterId> regs;
  regs.reserve(args->size());
  for (const auto& h : *args) regs.push_back(h.reg());
  if (a.policies->empty()) {
    // A direct action call names the state to go on in, so the current state ends here and
    // lowering continues in resume. Function calls and wrapped actions stay in the same state.
    const StateId resume = cx_.states.reserve_state();
    cx_.emit(ins::action_call(promise.reg(), std::move(a.action_ref), std::move(regs), resume));
    cx_.enter(resume);
  } else {
    // Policies are not attached to the instruction. A wrapper taking as many arguments as the
    // action has is created, and it is started like an ordinary function.
    auto wrapper = create_wrapper(cx_.extras, a.action_name, std::move(a.action_ref), regs.size(),
                                  *a.policies);
    if (!wrapper) {
      release_all(*args);
      promise.release();
      return fail(std::move(wrapper).error());
    }
    cx_.emit(ins::call(promise.reg(), *wrapper, std::move(regs)));
  }
  release_all(*args);
  return PromiseRegister{std::move(promise)};
}

// Starts the call and awaits it at once. The await reads the promise from p and puts the result
// back in p, so a requested dst ends up holding the result without a copy.
Result<RegisterHandle> ValueCompiler::compile_call(CallPlan plan, std::optional<RegisterId> dst) {
  TRELVON_TRY(promise, compile_call_start(std::move(plan), dst));
  const StateId resume = cx_.states.reserve_state();
  const RegisterId p = promise.value.reg();
  cx_.emit(ins::await(p, p, resume));
  cx_.enter(resume);
  return std::move(promise.value);
}

// Needs two states: the sleep instruction continues in s1, where its promise is awaited, and the
// await continues in s2, where the next statement goes.
Status ValueCompiler::compile_sleep_statement(const va::SpannedExpr& duration) {
  TemporaryRegister promise = cx_.frame.allocate_temporary_register();
  auto d = compile_expr(duration, std::nullopt);
  if (!d) {
    promise.release();
    return fail(std::move(d).error());
  }
  const StateId s1 = cx_.states.reserve_state();
  cx_.emit(ins::sleep(promise.reg(), d->reg(), s1, false));
  cx_.enter(s1);
  d->release();
  const StateId s2 = cx_.states.reserve_state();
  cx_.emit(ins::await(promise.reg(), promise.reg(), s2));
  cx_.enter(s2);
  promise.release();
  return {};
}

// The result is dropped but still awaited, so the action finishes before the following statement
// runs.
Status ValueCompiler::compile_action_statement(const va::ActionCall& call) {
  TRELVON_TRY(result, compile_call(build_action_plan(call), std::nullopt));
  result.release();
  return {};
}

// The value is unused, yet the expression is fully compiled, so a bare unknown name is still
// reported.
Status ValueCompiler::compile_expression_statement(const va::SpannedExpr& expr) {
  TRELVON_TRY(result, compile_expr(expr, std::nullopt));
  result.release();
  return {};
}

// A null value means a return without an expression and yields None. Ending the state makes the
// rest of the block unreachable.
Status ValueCompiler::emit_return_value(const va::SpannedExpr* value) {
  Result<RegisterHandle> h =
      value != nullptr ? compile_expr(*value, std::nullopt)
                       : compile_literal(va::LiteralValue{va::LiteralValue::None{}}, std::nullopt);
  if (!h) return fail(std::move(h).error());
  cx_.emit(ins::ret(h->reg()));
  cx_.end_state();
  h->release();
  return {};
}

// Copies the source to a temporary if it shares a register with a target; otherwise it is returned
// as it came. In a, b = a, writing element 0 into a would replace the list before element 1 is
// read.
RegisterHandle ValueCompiler::unalias_source(RegisterHandle source,
                                             const std::vector<RegisterId>& targets) {
  for (const auto& t : targets) {
    if (t == source.reg()) {
      TemporaryRegister copy = cx_.frame.allocate_temporary_register();
      cx_.emit(ins::copy(copy.reg(), source.reg()));
      source.release();
      return RegisterHandle(std::move(copy));
    }
  }
  return source;
}

}  // namespace trelvon::vm_compiler_for_ast_old::lowering
