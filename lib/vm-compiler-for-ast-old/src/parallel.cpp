// Parallel blocks and parallel assignments: every call is started, in source order, before
// any of them is awaited; then the promises are awaited one by one in call order.
#include "lowering.hpp"

namespace trelvon::vm_compiler_for_ast_old::lowering {

namespace {
void release_promises(std::vector<PromiseRegister>& promises) {
  for (auto& p : promises) p.value.release();
}
}  // namespace

Result<std::vector<PromiseRegister>> ParallelCompiler::start_all(std::vector<CallPlan> plans) {
  std::vector<PromiseRegister> promises;
  promises.reserve(plans.size());
  ValueCompiler values(cx_);
  for (auto& plan : plans) {
    auto p = values.compile_call_start(std::move(plan), std::nullopt);
    if (!p) {
      release_promises(promises);
      return fail(std::move(p).error());
    }
    promises.push_back(std::move(*p));
  }
  return promises;
}

void ParallelCompiler::await_promise_registers(std::vector<PromiseRegister>& promises) {
  for (auto& p : promises) {
    const StateId s = cx_.states.reserve_state();
    const RegisterId r = p.value.reg();
    cx_.emit(ins::await(r, r, s));
    cx_.enter(s);
  }
}

Status ParallelCompiler::compile_block(std::vector<CallPlan> calls) {
  TRELVON_TRY(promises, start_all(std::move(calls)));
  await_promise_registers(promises);  // AwaitOnly: the values are discarded
  release_promises(promises);
  return {};
}

Status ParallelCompiler::compile_assignment(const std::vector<std::string>& targets,
                                            const std::vector<va::Call>& calls) {
  const std::size_t n = targets.size();
  const std::size_t k = calls.size();
  if (n != 1 && n != k) {
    return unsupported_error(unsupported::ParallelAssignmentShape{k, n});
  }
  // Plan every call, then declare the targets; nothing is emitted before both succeed.
  TRELVON_TRY(plans, build_all(calls, cx_.functions));
  std::vector<TargetSlot> slots;
  slots.reserve(n);
  for (const auto& name : targets) slots.push_back(get_or_declare(cx_.frame, cx_.flow, name));

  TRELVON_TRY(promises, start_all(std::move(plans)));
  if (n == 1) {
    // CollectList: one target always receives the list of all results.
    const RegisterId t = slots[0].value.reg;
    await_promise_registers(promises);
    std::vector<RegisterId> items;
    items.reserve(promises.size());
    for (const auto& p : promises) items.push_back(p.value.reg());
    cx_.emit(ins::make_list(t, std::move(items)));
    mark_initialized(slots[0], cx_.flow);
  } else {
    // PerCallTargets: each result goes straight into its target.
    for (std::size_t i = 0; i < n; ++i) {
      const StateId s = cx_.states.reserve_state();
      cx_.emit(ins::await(slots[i].value.reg, promises[i].value.reg(), s));
      cx_.enter(s);
    }
    for (const auto& slot : slots) mark_initialized(slot, cx_.flow);
  }
  release_promises(promises);
  return {};
}

}  // namespace trelvon::vm_compiler_for_ast_old::lowering
