#include <trelvon/vm_runtime/runtime.hpp>
#include <trelvon/vm_runtime_core/value_depth.hpp>

#include <trelvon/log/log.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>

namespace trelvon::vm_runtime {
namespace {

namespace v {
using action_core::ActionRef;
using vm_bytecode_core::FunctionId;
using vm_bytecode_core::RegisterId;
using vm_bytecode_core::StateId;
using vm_compiler_for_ast_old_const_value::ConstValue;
using vm_exception_handler::ExceptionHandler;
using vm_instructions_coreset::CoreSet;
using vm_instructions_coreset::SelectArm;
using vm_instructions_extcallset::ExtCallSet;
using vm_instructions_fullset::Executable;
using vm_instructions_fullset::FullSet;
using vm_instructions_fullset::Function;
using vm_instructions_fullset::State;
using vm_instructions_pureset::BinaryOp;
using vm_instructions_pureset::BinaryOpKind;
using vm_instructions_pureset::DictEntry;
using vm_instructions_pureset::PureSet;
using vm_instructions_pureset::UnaryOpKind;
using vm_runtime_core::ReadyException;
using vm_runtime_promise_core::PromiseStateId;
using vm_value::Dict;
using vm_value::List;
using vm_value::PromiseValue;
using vm_value::ReadyValue;
namespace pure = vm_instructions_pureset;
namespace core = vm_instructions_coreset;
namespace ext = vm_instructions_extcallset;
}  // namespace v
using vm_runtime_core::PromiseValue;
using vm_runtime_core::ReadyValue;

v::RegisterId r(std::uint64_t i) {
  return v::RegisterId{i};
}
v::StateId s(std::uint64_t i) {
  return v::StateId{i};
}
v::FunctionId f(std::uint64_t i) {
  return v::FunctionId{i};
}

template <typename T>
v::FullSet core(T c) {
  return v::FullSet{v::CoreSet{std::move(c)}};
}
template <typename T>
v::FullSet pure(T p) {
  return v::FullSet{v::PureSet{std::move(p)}};
}
template <typename T>
v::FullSet ext(T e) {
  return v::FullSet{v::ExtCallSet{std::move(e)}};
}

v::FullSet load(std::uint64_t dst, v::ConstValue c) {
  return pure(v::pure::LoadConst{r(dst), c});
}
v::FullSet load_int(std::uint64_t dst, std::int64_t x) {
  return load(dst, v::ConstValue{x});
}
v::FullSet load_str(std::uint64_t dst, std::string x) {
  return load(dst, v::ConstValue{std::move(x)});
}
v::FullSet bin(v::BinaryOpKind k, std::uint64_t dst, std::uint64_t a, std::uint64_t b) {
  return pure(v::pure::Binary{k, v::BinaryOp{r(dst), r(a), r(b)}});
}
v::FullSet call(std::uint64_t dst, std::uint64_t fn, std::vector<v::RegisterId> args = {}) {
  return core(v::core::Call{r(dst), f(fn), std::move(args)});
}
v::FullSet await_(std::uint64_t dst, std::uint64_t src, std::uint64_t resume) {
  return core(v::core::Await{r(dst), r(src), s(resume)});
}
v::FullSet ret(std::uint64_t src) {
  return core(v::core::Return{r(src)});
}
v::FullSet jump(std::uint64_t target) {
  return core(v::core::Jump{s(target)});
}
v::FullSet jump_if(std::uint64_t target, std::uint64_t cond) {
  return core(v::core::JumpIf{s(target), r(cond)});
}
v::FullSet action(std::uint64_t dst, std::string name, std::vector<v::RegisterId> args,
                  std::uint64_t resume) {
  return ext(v::ext::ActionCall{r(dst), v::ActionRef{std::move(name), std::nullopt, {}},
                                std::move(args), s(resume)});
}

v::Function fn(std::uint64_t num_regs, std::vector<std::vector<v::FullSet>> states) {
  v::Function out{{}, num_regs};
  for (auto& st : states) out.states.push_back(v::State{std::move(st)});
  return out;
}

std::shared_ptr<const v::Executable> exe(std::vector<v::Function> fns) {
  return std::make_shared<const v::Executable>(v::Executable{std::move(fns)});
}

v::FullSet make_list_of(std::uint64_t dst, std::vector<v::RegisterId> items) {
  return pure(v::pure::MakeList{r(dst), std::move(items)});
}

Runtime start(std::shared_ptr<const v::Executable> e, std::vector<PromiseValue> args = {}) {
  auto rt = Runtime::with_custom_entrypoint(std::move(e), {f(0), std::move(args)});
  if (!rt) {
    // An instance without frames: every later expectation fails without undefined behaviour.
    ADD_FAILURE() << message(rt.error());
    return Runtime(RuntimeState{}, std::make_shared<const v::Executable>());
  }
  return std::move(*rt);
}

ReadyValue I(std::int64_t x) {
  return ReadyValue::from_int(x);
}
ReadyValue S(std::string x) {
  return ReadyValue::from_string(std::move(x));
}

// Runs until the next effect and returns it (fails the test on anything else).
Runtime::Emitted next_effect(Runtime& rt) {
  auto out = rt.run();
  if (!out) {
    ADD_FAILURE() << debug(out.error());
    return {};
  }
  auto* e = std::get_if<Runtime::Emitted>(&*out);
  if (!e) {
    ADD_FAILURE() << "no effect";
    return {};
  }
  return std::move(*e);
}

const v::ReadyValue& completed(const Runtime::Emitted& e) {
  const auto& c = std::get<vm_interpreter_coreset::Effect>(e.effect);
  return std::get<vm_interpreter_coreset::Complete>(c).value;
}

const vm_interpreter_extcallset::ActionCallEffect& action_call(const Runtime::Emitted& e) {
  return std::get<vm_interpreter_extcallset::ActionCallEffect>(
      std::get<vm_interpreter_extcallset::Effect>(e.effect));
}

TEST(Runtime, ParallelCallsNumberEffectsAndPromisesInOrder) {
  // f0 calls f1 twice, then awaits both results and returns their sum.
  // f1 issues one action call, awaits it and returns its value.
  auto e = exe({
      fn(3, {{call(0, 1), call(1, 1), await_(0, 0, 1)},
             {await_(1, 1, 2)},
             {bin(v::BinaryOpKind::Add, 2, 0, 1), ret(2)}}),
      fn(1, {{action(0, "act", {}, 1)}, {await_(0, 0, 2)}, {ret(0)}}),
  });
  Runtime rt = start(e);

  // Promises 0 and 1 belong to the calls; the first callee's action call creates promise 2.
  auto first = next_effect(rt);
  EXPECT_EQ(first.number.value, 0u);
  EXPECT_EQ(action_call(first).promise_state_id.value, 2u);
  auto second = next_effect(rt);
  EXPECT_EQ(second.number.value, 1u);
  EXPECT_EQ(action_call(second).promise_state_id.value, 3u);

  auto idle = rt.run();
  ASSERT_TRUE(idle);
  EXPECT_TRUE(std::holds_alternative<Idle>(*idle));
  std::vector<std::uint64_t> waiting;
  for (auto id : rt.state().waiting_promise_ids()) waiting.push_back(id.value);
  EXPECT_EQ(waiting, (std::vector<std::uint64_t>{0, 1, 2, 3}));

  // Settle in the opposite order; the sum does not depend on it.
  ASSERT_TRUE(rt.resolve_promise(v::PromiseStateId{3}, I(30)));
  ASSERT_TRUE(rt.resolve_promise(v::PromiseStateId{2}, I(20)));
  auto done = next_effect(rt);
  EXPECT_EQ(done.number.value, 2u);
  EXPECT_EQ(completed(done), I(50));
  EXPECT_EQ(rt.state().effect_counter, 3u);
  EXPECT_TRUE(rt.state().waiting_promise_ids().empty());

  auto twice = rt.resolve_promise(v::PromiseStateId{3}, I(1));
  ASSERT_FALSE(twice);
  EXPECT_TRUE(std::holds_alternative<vm_runtime_core::AlreadySettled<ReadyValue>>(twice.error()));
  auto missing = rt.resolve_promise(v::PromiseStateId{9}, I(1));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(std::holds_alternative<vm_runtime_core::PromiseStateNotFoundError>(missing.error()));
}

// A long sequential run: each round calls a function that makes one action call and returns
// its value, and the next round starts once it is settled. Every promise of the earlier rounds
// stays in the table, but what the listing of waiting promises keeps, and so looks at, is the
// two of the round in progress.
TEST(Runtime, WaitingListingOfASequentialRunKeepsToTheRoundInProgress) {
  const std::int64_t rounds = 20000;
  auto e = exe({
      fn(6, {{load_int(0, 0), load_int(1, rounds), load_int(2, 1), jump(1)},
             {bin(v::BinaryOpKind::Lt, 3, 0, 1), jump_if(2, 3), jump(4)},
             {call(4, 1), await_(5, 4, 3)},
             {bin(v::BinaryOpKind::Add, 0, 0, 2), jump(1)},
             {ret(0)}}),
      fn(1, {{action(0, "act", {}, 1)}, {await_(0, 0, 2)}, {ret(0)}}),
  });
  Runtime rt = start(e);
  std::size_t most_kept = 0;
  for (std::int64_t k = 0; k < rounds; ++k) {
    auto call = next_effect(rt);
    const auto id = action_call(call).promise_state_id;
    auto idle = rt.run();
    ASSERT_TRUE(idle);
    ASSERT_TRUE(std::holds_alternative<Idle>(*idle));
    const auto waiting = rt.state().waiting_promise_ids();
    ASSERT_EQ(waiting.size(), 2u);
    ASSERT_EQ(waiting[1], id);
    most_kept = std::max(most_kept, rt.state().promise_states.kept_waiting_ids());
    ASSERT_TRUE(rt.resolve_promise(id, I(k)));
  }
  EXPECT_EQ(completed(next_effect(rt)), I(rounds));
  EXPECT_EQ(rt.state().promise_states.next_id().value, 2u * rounds);
  // The rounds done were dropped as the table grew: what is kept does not follow the run's
  // history.
  EXPECT_LT(rt.state().promise_states.entries(), 2u * rounds / 4);
  EXPECT_EQ(most_kept, 2u);
  EXPECT_TRUE(rt.state().waiting_promise_ids().empty());
}

TEST(Runtime, EffectFrameRunsFirstOnTheNextRun) {
  // f0 calls f1 (queued behind it), then issues an action call. The next run continues f0 at
  // its resume state before f1 ever runs.
  auto e = exe({
      fn(3, {{call(0, 1), action(1, "a", {}, 1)},
             {action(2, "b", {}, 2)},
             {await_(2, 2, 3)},
             {ret(2)}}),
      fn(1, {{action(0, "callee", {}, 1)}, {await_(0, 0, 2)}, {ret(0)}}),
  });
  Runtime rt = start(e);
  EXPECT_EQ(action_call(next_effect(rt)).action_ref.action_name, "a");
  EXPECT_EQ(action_call(next_effect(rt)).action_ref.action_name, "b");
  EXPECT_EQ(action_call(next_effect(rt)).action_ref.action_name, "callee");
}

v::ExceptionHandler handler(std::uint64_t state, std::vector<std::string> types,
                            std::optional<std::uint64_t> dst) {
  return v::ExceptionHandler{s(state), std::move(types),
                             dst ? std::optional<v::RegisterId>(r(*dst)) : std::nullopt};
}

TEST(Runtime, EveryCallStartsWithEmptyRegistersAfterTheArguments) {
  // f1(x): when x is truthy, r2 = 5 and return r2; otherwise return r2 unwritten. The first call
  // ends with a value in r2; the second must not see it (its r2 is empty, which is a fault).
  auto callee = fn(3, {{jump_if(1, 0), jump(2)}, {load_int(2, 5), ret(2)}, {ret(2)}});
  auto e = exe({
      fn(3, {{load_int(1, 1), call(0, 1, {r(1)}), await_(0, 0, 1)},
             {load_int(1, 0), call(2, 1, {r(1)}), await_(2, 2, 2)},
             {ret(2)}}),
      callee,
  });
  Runtime rt = start(e);
  auto out = rt.run();
  ASSERT_FALSE(out);
  EXPECT_NE(debug(out.error()).find("Return(MissingOperand { register: r2 })"), std::string::npos)
      << debug(out.error());

  // Called once with a truthy argument, the same callee returns its value.
  auto once =
      exe({fn(2, {{load_int(1, 1), call(0, 1, {r(1)}), await_(0, 0, 1)}, {ret(0)}}), callee});
  Runtime ok = start(once);
  EXPECT_EQ(completed(next_effect(ok)), I(5));
}

TEST(Runtime, ExceptionsBubbleAcrossCalls) {
  struct Case {
    std::string name;
    std::vector<std::string> caught_types;  // of the caller's handler
    std::string raised_type;
    bool caught;
  };
  std::vector<Case> cases = {
      {"caught by name", {"ValueError"}, "ValueError", true},
      {"catch-all", {}, "KeyError", true},
      {"no hierarchy", {"Exception"}, "ValueError", false},
      {"other name", {"TypeError"}, "ValueError", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // f0: try { await f1() } except <types> as r1: return r1
    // f1 -> f2, which raises; f1 has no handlers, so the exception passes through it.
    auto e = exe({
        fn(2, {{core(v::core::PushExceptionHandlers{{handler(2, c.caught_types, 1)}}), call(0, 1),
                await_(0, 0, 1)},
               {ret(0)},
               {ret(1)}}),
        fn(1, {{call(0, 2), await_(0, 0, 1)}, {ret(0)}}),
        fn(3, {{load_str(0, c.raised_type), load_str(1, "bad"),
                pure(v::pure::MakeException{r(2), r(0), r(1)}), core(v::core::Raise{r(2)})}}),
    });
    Runtime rt = start(e);
    auto out = next_effect(rt);
    EXPECT_EQ(out.number.value, 0u);
    const auto& effect = std::get<vm_interpreter_coreset::Effect>(out.effect);
    if (c.caught) {
      const auto& value = std::get<vm_interpreter_coreset::Complete>(effect).value;
      ASSERT_TRUE(value.is_exception());
      EXPECT_EQ(value.as_exception().type_id, c.raised_type);
      EXPECT_EQ(value.as_exception().details, PromiseValue(S("bad")));
    } else {
      const auto& unhandled = std::get<vm_interpreter_coreset::UnhandledException>(effect);
      EXPECT_EQ(unhandled.exception.type_id, c.raised_type);
      EXPECT_EQ(unhandled.exception.details, S("bad"));
    }
    // Promises of both calls are settled (rejected), none is left waiting.
    EXPECT_TRUE(rt.state().waiting_promise_ids().empty());
  }
}

TEST(Runtime, HandlerBlockIsConsumedByTheFirstException) {
  // 1 // 0 raises ZeroDivisionError; the handler state returns the message.
  auto e =
      exe({fn(4, {{core(v::core::PushExceptionHandlers{{handler(1, {"ZeroDivisionError"}, 3)}}),
                   load_int(0, 1), load_int(1, 0), bin(v::BinaryOpKind::FloorDiv, 2, 0, 1), ret(2)},
                  {load_str(0, "details"), pure(v::pure::Dot{r(1), r(3), "x"}), ret(1)}})});
  Runtime rt = start(e);
  // Dot on an exception value raises TypeError, which is not handled: the handler block was
  // consumed by the first exception.
  auto out = next_effect(rt);
  const auto& unhandled = std::get<vm_interpreter_coreset::UnhandledException>(
      std::get<vm_interpreter_coreset::Effect>(out.effect));
  EXPECT_EQ(unhandled.exception.type_id, "TypeError");
  EXPECT_EQ(unhandled.exception.details, S("attribute access is not supported for this value"));
}

TEST(Runtime, SelectTakesTheFirstSettledArm) {
  // Two action calls; select on both; each arm resumes in its own state and returns a tag.
  auto e = exe({fn(
      4, {{action(0, "a", {}, 1)},
          {action(1, "b", {}, 2)},
          {core(v::core::Select{{v::SelectArm{r(0), r(2), s(3)}, v::SelectArm{r(1), r(2), s(4)}}})},
          {load_str(3, "first"), pure(v::pure::MakeList{r(3), {r(3), r(2)}}), ret(3)},
          {load_str(3, "second"), pure(v::pure::MakeList{r(3), {r(3), r(2)}}), ret(3)}})});
  Runtime rt = start(e);
  EXPECT_EQ(action_call(next_effect(rt)).promise_state_id.value, 0u);
  EXPECT_EQ(action_call(next_effect(rt)).promise_state_id.value, 1u);
  auto idle = rt.run();
  ASSERT_TRUE(idle && std::holds_alternative<Idle>(*idle));
  EXPECT_EQ(rt.state().select_states.continuations().size(), 1u);

  ASSERT_TRUE(rt.resolve_promise(v::PromiseStateId{1}, I(2)));
  EXPECT_TRUE(rt.state().select_states.continuations().empty());
  ASSERT_TRUE(rt.resolve_promise(v::PromiseStateId{0}, I(1)));  // wakes nothing
  EXPECT_EQ(rt.state().ready.size(), 1u);
  auto out = next_effect(rt);
  const ReadyValue expected =
      ReadyValue::from_list(v::List{PromiseValue(S("second")), PromiseValue(I(2))});
  EXPECT_EQ(completed(out), expected);
  auto after = rt.run();
  ASSERT_TRUE(after && std::holds_alternative<Idle>(*after));
}

TEST(Runtime, SelectWithAReadyArmDoesNotPark) {
  auto e = exe({fn(4, {{action(0, "a", {}, 1)},
                       {load_int(1, 7), core(v::core::Select{{v::SelectArm{r(0), r(2), s(2)},
                                                              v::SelectArm{r(1), r(2), s(3)}}})},
                       {load_str(2, "waited"), ret(2)},
                       {ret(2)}})});
  Runtime rt = start(e);
  (void)next_effect(rt);
  auto out = next_effect(rt);
  EXPECT_EQ(completed(out), I(7));
  EXPECT_TRUE(rt.state().select_states.continuations().empty());
}

TEST(Runtime, AwaitOnASettledPromiseYieldsToReadyFrames) {
  // f0 calls f1 and f2. f1 returns at once; f0 awaits f1's promise only after it settled, so f0
  // goes to the back of the queue, behind f2, which records the order through an action call.
  auto e = exe({
      fn(2, {{call(0, 1), call(1, 2), action(1, "f0-before-await", {}, 1)},
             {await_(0, 0, 2)},
             {action(1, "f0-resumed", {}, 3)},
             {ret(0)}}),
      fn(1, {{load_int(0, 5), ret(0)}}),
      fn(1, {{action(0, "f2", {}, 1)}, {load_int(0, 0), ret(0)}}),
  });
  Runtime rt = start(e);
  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) order.push_back(action_call(next_effect(rt)).action_ref.action_name);
  EXPECT_EQ(order, (std::vector<std::string>{"f0-before-await", "f2", "f0-resumed"}));
}

struct FaultCase {
  std::string name;
  std::vector<v::Function> functions;
  std::string expected_debug;
  // Effects emitted before the run that fails.
  int effects_before = 0;
};

TEST(Runtime, FaultsOfTheExecutableAreStepErrors) {
  std::vector<FaultCase> cases = {
      {"destination out of range",
       {fn(2, {{load_int(9, 1), ret(0)}})},
       "Execution(PureSet(RegisterOutOfRange { register: r9, register_count: 2 }))"},
      {"operand out of range",
       {fn(1, {{load_int(0, 1), bin(v::BinaryOpKind::Add, 0, 0, 5), ret(0)}})},
       "Execution(PureSet(RegisterOutOfRange { register: r5, register_count: 1 }))"},
      {"await out of range",
       {fn(1, {{await_(0, 3, 1)}, {ret(0)}})},
       "Execution(CoreSet(RegisterOutOfRange { register: r3, register_count: 1 }))"},
      {"await empty",
       {fn(2, {{await_(0, 1, 1)}, {ret(0)}})},
       "Execution(CoreSet(Await(MissingOperand { register: r1 })))"},
      {"return empty",
       {fn(1, {{ret(0)}})},
       "Execution(CoreSet(Return(MissingOperand { register: r0 })))"},
      {"raise empty",
       {fn(1, {{core(v::core::Raise{r(0)})}})},
       "Execution(CoreSet(Raise(MissingOperand { register: r0 })))"},
      {"raise non-exception",
       {fn(1, {{load_int(0, 1), core(v::core::Raise{r(0)})}})},
       "Execution(CoreSet(Raise(SourceNotException)))"},
      {"jump-if empty",
       {fn(1, {{jump_if(1, 0)}, {ret(0)}})},
       "Execution(CoreSet(JumpIf(MissingOperand { register: r0 })))"},
      {"action argument empty",
       {fn(2, {{action(0, "a", {r(1)}, 1)}, {ret(0)}})},
       "Execution(ExtCallSet(ActionCall(MissingArgument { arg_pos: 0, register: r1 })))"},
      {"sleep duration empty",
       {fn(2, {{ext(v::ext::Sleep{r(0), r(1), s(1), false})}, {ret(0)}})},
       "Execution(ExtCallSet(Sleep(MissingDuration { register: r1 })))"},
      {"sleep of zero",
       {fn(2, {{load_int(1, 0), ext(v::ext::Sleep{r(0), r(1), s(1), false})}, {ret(0)}})},
       "Execution(ExtCallSet(Sleep(InvalidDuration { source: Ready(Zero(ZeroDurationError)) })))"},
      {"call of a missing function",
       {fn(1, {{call(0, 4), ret(0)}})},
       "Execution(CoreSet(Call(FunctionNotFound { function_id: f4 })))"},
      {"call of a huge frame",
       {fn(1, {{call(0, 1), ret(0)}}), fn(std::uint64_t{1} << 40, {{}})},
       "Execution(CoreSet(Call(TooManyRegisters(TooManyRegistersError { num_regs: "
       "1099511627776 }))))"},
      {"handler register out of range",
       {fn(1, {{core(v::core::PushExceptionHandlers{{handler(1, {}, 7)}}), ret(0)}})},
       "Execution(CoreSet(RegisterOutOfRange { register: r7, register_count: 1 }))"},
      {"pop too many",
       {fn(1, {{core(v::core::PopExceptionHandlers{1})}})},
       "Execution(CoreSet(ExceptionHandlers(Pop(PopExceptionHandlersError))))"},
      {"select without arms",
       {fn(1, {{core(v::core::Select{{}})}})},
       "Execution(CoreSet(Select(EmptyArms)))"},
      {"jump to a missing state", {fn(1, {{jump(5)}})}, "InvalidState"},
      {"state without instructions", {fn(1, {{jump(1)}, {}})}, "NoInstructions"},
      {"running off the end of a state", {fn(1, {{load_int(0, 1)}})}, "NoInstructions"},
      {"top-level return of a pending promise",
       {fn(1, {{action(0, "a", {}, 1)}, {ret(0)}})},
       "Execution(CoreSet(Return(TopLevel(UnresolvedPromiseError { promise_state_id: "
       "PromiseStateId(0) }))))",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt = start(exe(c.functions));
    for (int i = 0; i < c.effects_before; ++i) {
      auto effect = rt.run();
      ASSERT_TRUE(effect) << debug(effect.error());
      ASSERT_TRUE(std::holds_alternative<Runtime::Emitted>(*effect));
    }
    auto out = rt.run();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(debug(out.error()), c.expected_debug);
  }
}

TEST(Runtime, EffectCounterNeverWraps) {
  struct Case {
    std::string name;
    std::uint64_t counter;
    bool emitted;
  };
  const std::vector<Case> cases = {
      {"one below the maximum", UINT64_MAX - 1, true},
      {"at the maximum", UINT64_MAX, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt = start(exe({fn(1, {{action(0, "a", {}, 1)}, {await_(0, 0, 2)}, {ret(0)}})}));
    rt.state().effect_counter = c.counter;
    auto out = rt.run();
    if (c.emitted) {
      ASSERT_TRUE(out) << debug(out.error());
      ASSERT_TRUE(std::holds_alternative<Runtime::Emitted>(*out));
      EXPECT_EQ(std::get<Runtime::Emitted>(*out).number.value, c.counter);
      EXPECT_EQ(rt.state().effect_counter, UINT64_MAX);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(debug(out.error()), "EffectCounterExhausted");
      EXPECT_EQ(rt.state().effect_counter, UINT64_MAX);
    }
  }
}

const vm_runtime_core::ReadyException& unhandled(const Runtime::Emitted& e) {
  return std::get<vm_interpreter_coreset::UnhandledException>(
             std::get<vm_interpreter_coreset::Effect>(e.effect))
      .exception;
}

const std::string recursion_message = "maximum recursion depth exceeded (10000 live frames)";

TEST(Runtime, EndlessRecursionRaisesRecursionErrorInTheCaller) {
  // f1: return await f1()
  auto e = exe({fn(1, {{call(0, 1), await_(0, 0, 1)}, {ret(0)}}),
                fn(1, {{call(0, 1), await_(0, 0, 1)}, {ret(0)}})});
  Runtime rt = start(e);
  auto out = next_effect(rt);
  // The exception travels back through every caller to the top level.
  EXPECT_EQ(unhandled(out).type_id, "RecursionError");
  EXPECT_EQ(unhandled(out).details, S(recursion_message));
  // The top-level frame and 9999 callees were live; the refused call created no promise.
  EXPECT_EQ(rt.state().promise_states.next_id().value, vm_runtime_core::max_live_frames - 1);
  EXPECT_TRUE(rt.state().waiting_promise_ids().empty());
  EXPECT_TRUE(rt.state().ready.empty());
}

TEST(Runtime, RecursionErrorCanBeCaughtAndFramesAreCountedAgain) {
  // f0: try { await f1() } except RecursionError as r1: pass; then the same again, which only
  // works when the frames that ended have been released.
  // f1: return await f1()
  auto recurse = fn(1, {{call(0, 1), await_(0, 0, 1)}, {ret(0)}});
  auto attempt = [](std::uint64_t handler_state, std::uint64_t next) {
    return std::vector<v::FullSet>{
        core(v::core::PushExceptionHandlers{{handler(handler_state, {"RecursionError"}, 1)}}),
        call(0, 1), await_(0, 0, next)};
  };
  auto e = exe({fn(3, {attempt(1, 1), attempt(2, 2), {ret(1)}}), recurse});
  Runtime rt = start(e);
  auto out = next_effect(rt);
  const auto& caught = completed(out);
  ASSERT_TRUE(caught.is_exception());
  EXPECT_EQ(caught.as_exception().type_id, "RecursionError");
  EXPECT_EQ(caught.as_exception().details, PromiseValue(S(recursion_message)));
  EXPECT_EQ(rt.state().promise_states.next_id().value, 2 * (vm_runtime_core::max_live_frames - 1));
}

TEST(Runtime, LiveFramesOfARevivedStateAreCounted) {
  // A state rebuilt from its fields does not know its count: the first call counts the frames
  // it holds. Here 9998 frames are parked on one promise and the caller is being stepped, so
  // one more call is allowed and the second is refused.
  auto e = exe({fn(3, {{call(0, 0), call(1, 0), await_(2, 2, 1)}, {ret(2)}})});
  RuntimeState state;
  auto parked = state.promise_states.push_waiting();
  auto& waiting = std::get<vm_runtime_core::Waiting>(*state.promise_states.get_mut(parked));
  auto regs = [] { return *vm_runtime_core::Registers::new_for_fn_call(3, {}); };
  for (std::uint64_t i = 0; i + 2 < vm_runtime_core::max_live_frames; ++i) {
    waiting.waiters.push_back(vm_runtime_core::AwaitWaiter{
        {vm_runtime_core::Frame{f(0), s(1), regs(), std::nullopt, {}, vm_runtime_core::TopLevel{}},
         vm_runtime_core::ResumeWithValue{r(2)}}});
  }
  state.ready.push_back(
      vm_runtime_core::Frame{f(0), s(0), regs(), std::nullopt, {}, vm_runtime_core::TopLevel{}});
  Runtime rt(std::move(state), e);
  auto out = rt.run();
  ASSERT_TRUE(out) << debug(out.error());
  ASSERT_TRUE(std::holds_alternative<Runtime::Emitted>(*out));
  auto& emitted = std::get<Runtime::Emitted>(*out);
  EXPECT_EQ(unhandled(emitted).type_id, "RecursionError");
  // The first call was made (promise 1); the second raised before creating one.
  EXPECT_EQ(rt.state().promise_states.next_id().value, 2u);
}

TEST(Runtime, EntrypointRefusals) {
  auto missing = Runtime::with_custom_entrypoint(exe({fn(1, {{ret(0)}})}), {f(1), {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(message(missing.error()), "function f1 is not found in the functions table");

  auto huge =
      Runtime::with_custom_entrypoint(exe({fn(std::uint64_t{1} << 62, {{ret(0)}})}), {f(0), {}});
  ASSERT_FALSE(huge);
  EXPECT_TRUE(std::holds_alternative<vm_runtime_core::TooManyRegistersError>(huge.error()));

  vm_value::ReadyValue deep = vm_value::ReadyValue::from_int(1);
  for (std::size_t i = 0; i <= vm_runtime_core::max_value_depth; ++i) {
    deep = vm_value::ReadyValue::from_list({PromiseValue(std::move(deep))});
  }
  auto too_deep = Runtime::with_custom_entrypoint(exe({fn(2, {{ret(0)}})}),
                                                  {f(0), {PromiseValue(I(1)), PromiseValue(deep)}});
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(message(too_deep.error()), "argument 1 is nested deeper than 1000 levels");

  auto ok = Runtime::with_custom_entrypoint(exe({fn(4, {{ret(0)}})}),
                                            {f(0), {PromiseValue(I(1)), PromiseValue(I(2))}});
  ASSERT_TRUE(ok);
  const auto& regs = ok->state().ready.front().regs;
  ASSERT_EQ(regs.size(), 4u);
  EXPECT_TRUE(regs.slots()[1].has_value());
  EXPECT_FALSE(regs.slots()[2].has_value());
}

ReadyValue nested(std::size_t depth) {
  ReadyValue v = I(1);
  for (std::size_t i = 0; i < depth; ++i)
    v = ReadyValue::from_list(v::List{PromiseValue(std::move(v))});
  return v;
}

TEST(Runtime, TooDeepSettlementsBecomeOverflowErrors) {
  auto e = exe({fn(1, {{action(0, "a", {}, 1)}, {await_(0, 0, 2)}, {ret(0)}})});
  {
    Runtime rt = start(e);
    (void)next_effect(rt);
    ASSERT_TRUE(
        rt.resolve_promise(v::PromiseStateId{0}, nested(vm_runtime_core::max_value_depth + 1)));
    auto out = next_effect(rt);
    const auto& unhandled = std::get<vm_interpreter_coreset::UnhandledException>(
        std::get<vm_interpreter_coreset::Effect>(out.effect));
    EXPECT_EQ(unhandled.exception.type_id, "OverflowError");
    EXPECT_EQ(unhandled.exception.details, S("settled value is out of bounds"));
  }
  {
    Runtime rt = start(e);
    (void)next_effect(rt);
    ASSERT_TRUE(rt.resolve_promise(v::PromiseStateId{0}, nested(vm_runtime_core::max_value_depth)));
    auto out = next_effect(rt);
    EXPECT_EQ(vm_runtime_core::value_depth(completed(out)), vm_runtime_core::max_value_depth);
  }
  {
    Runtime rt = start(e);
    (void)next_effect(rt);
    ASSERT_TRUE(rt.reject_promise(
        v::PromiseStateId{0}, v::ReadyException{"E", nested(vm_runtime_core::max_value_depth)}));
    auto out = next_effect(rt);
    const auto& unhandled = std::get<vm_interpreter_coreset::UnhandledException>(
        std::get<vm_interpreter_coreset::Effect>(out.effect));
    EXPECT_EQ(unhandled.exception.type_id, "OverflowError");
    EXPECT_EQ(unhandled.exception.details, S("settled exception is out of bounds"));
  }
}

// while i < n: i = i + 1; return i
std::shared_ptr<const v::Executable> counting_loop(std::int64_t n) {
  return exe({fn(4, {{load_int(0, 0), load_int(1, n), load_int(2, 1), jump(1)},
                     {bin(v::BinaryOpKind::Lt, 3, 0, 1), jump_if(2, 3), jump(3)},
                     {bin(v::BinaryOpKind::Add, 0, 0, 2), jump(1)},
                     {ret(0)}})});
}

TEST(Runtime, RunCanBeInterruptedAndResumedWithoutChange) {
  Runtime whole = start(counting_loop(10000));
  auto expected = next_effect(whole);

  Runtime sliced = start(counting_loop(10000));
  int interruptions = 0;
  RunControl control;
  control.max_instructions = 97;
  for (;;) {
    auto out = sliced.run(control);
    ASSERT_TRUE(out);
    if (std::holds_alternative<Interrupted>(*out)) {
      ++interruptions;
      continue;
    }
    auto& e = std::get<Runtime::Emitted>(*out);
    EXPECT_EQ(e.number.value, expected.number.value);
    EXPECT_EQ(completed(e), completed(expected));
    break;
  }
  EXPECT_GT(interruptions, 100);
  EXPECT_EQ(completed(expected), I(10000));
}

TEST(Runtime, EndlessLoopStopsWhenAskedTo) {
  auto e = exe({fn(1, {{jump(1)}, {jump(0)}})});
  Runtime rt = start(e);
  std::atomic<int> asked{0};
  RunControl control;
  control.check_interval = 1000;
  control.should_stop = [&] { return ++asked == 50; };
  auto out = rt.run(control);
  ASSERT_TRUE(out);
  EXPECT_TRUE(std::holds_alternative<Interrupted>(*out));
  EXPECT_EQ(asked.load(), 50);
  // The frame waits at the front of the queue for the next run.
  EXPECT_EQ(rt.state().ready.size(), 1u);
}

TEST(Runtime, EndlessLoopStopsWhenAnotherThreadCancels) {
  // The way a driver wires a cancellation token: the predicate reads a flag another thread sets.
  Runtime rt = start(exe({fn(1, {{jump(1)}, {jump(0)}})}));
  std::atomic<bool> cancelled{false};
  RunControl control;
  control.should_stop = [&] { return cancelled.load(std::memory_order_relaxed); };
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancelled.store(true, std::memory_order_relaxed);
  });
  auto out = rt.run(control);
  canceller.join();
  ASSERT_TRUE(out);
  EXPECT_TRUE(std::holds_alternative<Interrupted>(*out));
}

TEST(Runtime, TracesEachInstructionWhenTraceIsEnabled) {
  std::vector<std::string> lines;
  log::set_sink_for_testing([&](std::string_view line) { lines.emplace_back(line); });
  log::set_filter_for_testing(*log::Filter::parse("trelvon_vm_runtime::step=trace"));
  Runtime rt = start(exe({fn(1, {{load_int(0, 5), ret(0)}})}));
  auto out = next_effect(rt);
  log::set_filter_for_testing(*log::Filter::parse("info"));
  log::set_sink_for_testing(nullptr);
  EXPECT_EQ(completed(out), I(5));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("step instruction execution"), std::string::npos);
  EXPECT_NE(lines[0].find("PureSet(LoadConst { dst: r0, value: Int(5) })"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("TopLevel"), std::string::npos);
  EXPECT_NE(lines[1].find("CoreSet(Return { src: r0 })"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("Some(Ready(Int(5)))"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace trelvon::vm_runtime

namespace trelvon::vm_runtime {
namespace {

// Runs until the run ends at a bound and returns its outcome's exception.
vm_runtime_core::ReadyException ended_at_bound(Runtime& rt, RunControl control = {}) {
  for (;;) {
    auto out = rt.run(control);
    if (!out) {
      ADD_FAILURE() << debug(out.error());
      return {"none", ReadyValue()};
    }
    if (std::holds_alternative<Interrupted>(*out)) continue;
    auto* e = std::get_if<Runtime::Emitted>(&*out);
    const auto* core = e ? std::get_if<vm_interpreter_coreset::Effect>(&e->effect) : nullptr;
    if (!core || !std::holds_alternative<vm_interpreter_coreset::UnhandledException>(*core)) {
      ADD_FAILURE() << "not an unhandled exception";
      return {"none", ReadyValue()};
    }
    auto raised = std::get<vm_interpreter_coreset::UnhandledException>(*core).exception;
    // Nothing runs after the run's end.
    auto after = rt.run();
    EXPECT_TRUE(after && std::holds_alternative<Idle>(*after));
    return raised;
  }
}

TEST(Runtime, StepsWithoutEffectsEndTheRunAcrossInterruptions) {
  vm_runtime_core::RunLimits limits;
  limits.max_steps_between_effects = 50'000;
  // Interrupted every 4096 instructions: the count goes on across the runs of one pass.
  RunControl control;
  control.max_instructions = 4096;
  Runtime rt = start(counting_loop(INT64_MAX));
  rt.set_limits(limits);
  const auto raised = ended_at_bound(rt, control);
  EXPECT_EQ(raised.type_id, "ResourceLimitError");
  ASSERT_TRUE(raised.details.is_string());
  EXPECT_TRUE(raised.details.as_string().ends_with(
      " steps without an action call, a sleep or the end are over the bound of 50000 "
      "(TRELVON_VM_MAX_STEPS_BETWEEN_EFFECTS)"))
      << raised.details.as_string();
  const auto steps = std::stoull(raised.details.as_string());
  EXPECT_GT(steps, 50'000u);
  EXPECT_LT(steps, 50'100u);
}

TEST(Runtime, AnEffectOrASettlementStartsTheStepCountAfresh) {
  vm_runtime_core::RunLimits limits;
  limits.max_steps_between_effects = 40'000;
  // Ten action calls, each after a loop of about 28000 instructions: under the bound each time,
  // seven times over it together.
  auto e = exe({fn(6, {{load_int(4, 0), load_int(5, 10), load_int(2, 1), jump(1)},
                       {load_int(0, 0), load_int(1, 7'000), jump(2)},
                       {bin(v::BinaryOpKind::Lt, 3, 0, 1), jump_if(3, 3), jump(4)},
                       {bin(v::BinaryOpKind::Add, 0, 0, 2), jump(2)},
                       {action(3, "a", {}, 5)},
                       {await_(3, 3, 6)},
                       {bin(v::BinaryOpKind::Add, 4, 4, 2), bin(v::BinaryOpKind::Lt, 3, 4, 5),
                        jump_if(1, 3), jump(7)},
                       {ret(4)}})});
  Runtime rt = start(e);
  rt.set_limits(limits);
  for (std::uint64_t i = 0; i < 10; ++i) {
    auto call = next_effect(rt);
    ASSERT_TRUE(rt.resolve_promise(action_call(call).promise_state_id, I(0)));
  }
  EXPECT_EQ(completed(next_effect(rt)), I(10));
}

// s = h(s) `n` times, h returning its argument, with s in r0; returns n. Each call passes s
// twice, into the callee's register and back into the caller's: shared, nothing is built.
std::shared_ptr<const v::Executable> passing_through_calls(std::int64_t n) {
  return exe({fn(5, {{load_int(2, 0), load_int(3, n), load_int(4, 1), jump(1)},
                     {bin(v::BinaryOpKind::Lt, 1, 2, 3), jump_if(2, 1), jump(4)},
                     {call(0, 1, {r(0)}), await_(0, 0, 3)},
                     {bin(v::BinaryOpKind::Add, 2, 2, 4), jump(1)},
                     {ret(2)}}),
              fn(1, {{ret(0)}})});
}

// t = s + "" `n` times, with s in r0; returns n. Each builds a new string the size of s.
std::shared_ptr<const v::Executable> building_strings(std::int64_t n) {
  return exe({fn(7, {{load_int(2, 0), load_int(3, n), load_int(4, 1), load_str(6, ""), jump(1)},
                     {bin(v::BinaryOpKind::Lt, 1, 2, 3), jump_if(2, 1), jump(4)},
                     {bin(v::BinaryOpKind::Add, 5, 0, 6), jump(3)},
                     {bin(v::BinaryOpKind::Add, 2, 2, 4), jump(1)},
                     {ret(2)}})});
}

TEST(Runtime, WhatIsBuiltCountsTowardTheCopyBoundNotWhatIsPassed) {
  // 1000 calls passing a 64 KiB string: about 6000 instructions, nothing built (before: 125 MiB
  // copied); 1000 strings of 64 KiB built by `+`: 125 MiB built.
  constexpr std::int64_t rounds = 1000;
  const std::string page(64 << 10, 'x');
  constexpr std::string_view over =
      " bytes copied without an action call, a sleep or the end are "
      "over the bound of ";
  struct CopyCase {
    std::string name;
    bool builds;
    std::uint64_t max_steps;
    std::uint64_t max_copied;
    // The least and the most bytes the run may have built when it ends; 0: it completes.
    std::uint64_t ends_from = 0;
    std::uint64_t ends_by = 0;
  };
  const std::vector<CopyCase> cases = {
      {"passing, copy bound of 1", false, 20'000, 1},
      {"passing, both bounds at their largest", false, UINT64_MAX, UINT64_MAX},
      {"building far beyond the steps", true, 20'000,
       vm_runtime_core::RunLimits{}.max_copied_bytes_between_effects},
      // Ends where the first string is built.
      {"building, copy bound of 1", true, 20'000, 1, page.size(), page.size()},
      // Ends at most one string past the bound.
      {"building, copy bound of 16 MiB", true, 20'000, 16 << 20, (16 << 20) + 1,
       (16 << 20) + page.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vm_runtime_core::RunLimits limits;
    limits.max_steps_between_effects = c.max_steps;
    limits.max_copied_bytes_between_effects = c.max_copied;
    Runtime rt = start(c.builds ? building_strings(rounds) : passing_through_calls(rounds),
                       {PromiseValue(S(page))});
    rt.set_limits(limits);
    if (c.ends_by == 0) {
      EXPECT_EQ(completed(next_effect(rt)), I(rounds));
      continue;
    }
    const auto raised = ended_at_bound(rt);
    EXPECT_EQ(raised.type_id, "ResourceLimitError");
    ASSERT_TRUE(raised.details.is_string());
    const std::string& m = raised.details.as_string();
    EXPECT_TRUE(m.ends_with(
        fmt::format("{}{} (TRELVON_VM_MAX_COPIED_BYTES_BETWEEN_EFFECTS)", over, c.max_copied)))
        << m;
    const auto copied = std::stoull(m);
    EXPECT_GE(copied, c.ends_from);
    EXPECT_LE(copied, c.ends_by);
  }
}

TEST(Runtime, AnEffectOrASettlementStartsTheCopyCountAfresh) {
  vm_runtime_core::RunLimits limits;
  limits.max_copied_bytes_between_effects = 8 << 20;
  // Ten action calls, each after 40 strings of 64 KiB built by `+` (2.5 MiB): under the bound
  // each time, three times over it together.
  auto e = exe({fn(9, {{load_int(2, 0), load_int(3, 40), load_int(4, 1), load_int(6, 0),
                        load_int(7, 10), load_str(8, ""), jump(1)},
                       {bin(v::BinaryOpKind::Lt, 1, 2, 3), jump_if(2, 1), jump(4)},
                       {bin(v::BinaryOpKind::Add, 5, 0, 8), jump(3)},
                       {bin(v::BinaryOpKind::Add, 2, 2, 4), jump(1)},
                       {action(5, "a", {}, 5)},
                       {await_(5, 5, 6)},
                       {bin(v::BinaryOpKind::Add, 6, 6, 4), load_int(2, 0),
                        bin(v::BinaryOpKind::Lt, 1, 6, 7), jump_if(1, 1), jump(7)},
                       {ret(6)}}),
                fn(1, {{ret(0)}})});
  Runtime rt = start(e, {PromiseValue(S(std::string(64 << 10, 'x')))});
  rt.set_limits(limits);
  // Interrupted every 50 instructions: the count goes on across the runs of one round.
  RunControl control;
  control.max_instructions = 50;
  const auto effect = [&] {
    for (;;) {
      auto out = rt.run(control);
      if (!out) {
        ADD_FAILURE() << debug(out.error());
        return Runtime::Emitted{};
      }
      if (auto* e = std::get_if<Runtime::Emitted>(&*out)) return std::move(*e);
      EXPECT_TRUE(std::holds_alternative<Interrupted>(*out));
    }
  };
  for (std::uint64_t i = 0; i < 10; ++i) {
    auto call = effect();
    ASSERT_TRUE(std::holds_alternative<vm_interpreter_extcallset::Effect>(call.effect));
    ASSERT_TRUE(rt.resolve_promise(action_call(call).promise_state_id, I(0)));
  }
  EXPECT_EQ(completed(effect()), I(10));
}

TEST(Runtime, AStateOverItsBoundEndsTheRun) {
  vm_runtime_core::RunLimits limits;
  limits.max_state_bytes = 64 << 10;
  // Settled from outside: measured when the run starts again.
  auto e = exe({fn(1, {{action(0, "a", {}, 1)}, {await_(0, 0, 2)}, {ret(0)}})});
  Runtime rt = start(e);
  rt.set_limits(limits);
  (void)next_effect(rt);
  ASSERT_TRUE(rt.resolve_promise(v::PromiseStateId{0}, S(std::string(100 << 10, 'x'))));
  const auto raised = ended_at_bound(rt);
  EXPECT_EQ(raised.type_id, "ResourceLimitError");
  ASSERT_TRUE(raised.details.is_string());
  EXPECT_TRUE(raised.details.as_string().starts_with("workflow state of "));
  EXPECT_TRUE(raised.details.as_string().ends_with(
      " bytes is over the bound of 65536 (TRELVON_VM_MAX_STATE_BYTES)"))
      << raised.details.as_string();
}

TEST(Runtime, SettledValuesOverTheValueBoundsAreRejected) {
  vm_runtime_core::RunLimits limits;
  limits.max_string_bytes = 4;
  limits.max_collection_entries = 2;
  auto e = exe({fn(1, {{action(0, "a", {}, 1)}, {await_(0, 0, 2)}, {ret(0)}})});
  struct SettledCase {
    std::string name;
    ReadyValue value;
    std::string message;  // empty: settled as it is
  };
  const std::vector<SettledCase> cases = {
      {"string at the bound", S("abcd"), ""},
      {"string over it", S("abcde"),
       "string of 5 bytes is over the bound of 4 (TRELVON_VM_MAX_STRING_BYTES)"},
      {"nested list over it",
       ReadyValue::from_list({PromiseValue(ReadyValue::from_list(v::List(3, PromiseValue())))}),
       "list of 3 entries is over the bound of 2 (TRELVON_VM_MAX_COLLECTION_ENTRIES)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt = start(e);
    rt.set_limits(limits);
    (void)next_effect(rt);
    ASSERT_TRUE(rt.resolve_promise(v::PromiseStateId{0}, c.value));
    auto out = next_effect(rt);
    if (c.message.empty()) {
      EXPECT_EQ(completed(out), c.value);
      continue;
    }
    const auto& unhandled = std::get<vm_interpreter_coreset::UnhandledException>(
        std::get<vm_interpreter_coreset::Effect>(out.effect));
    EXPECT_EQ(unhandled.exception.type_id, "ResourceLimitError");
    EXPECT_EQ(unhandled.exception.details, S(c.message));
  }
}

// The message of a state over the bound of `limit` bytes, whatever its size.
bool over_state_bound(const ReadyValue& details, std::uint64_t limit) {
  if (!details.is_string()) return false;
  const std::string& m = details.as_string();
  return m.starts_with("workflow state of ") &&
         m.ends_with(
             fmt::format(" bytes is over the bound of {} (TRELVON_VM_MAX_STATE_BYTES)", limit));
}

TEST(Runtime, WhatARunBuildsCountsWithAllItHolds) {
  // Each program grows what it holds without end while every list and dict it builds has two
  // entries and every string stays small: only the size of what the values contain can end it
  // (counted as often as each part occurs, as a snapshot writes it), or the recursion limit where
  // what grows is frames that share one value.
  struct BuildCase {
    std::string name;
    std::shared_ptr<const v::Executable> program;
    // Empty: the state bound.
    std::string recursion_message = "";
  };
  const std::vector<BuildCase> cases = {
      {"s = [s, s]", exe({fn(2, {{load_str(0, "abcdefgh"), jump(1)},
                                 {pure(v::pure::MakeList{r(1), {r(0), r(0)}}),
                                  pure(v::pure::Copy{r(0), r(1)}), jump(2)},
                                 {jump(1)}})})},
      {"d = {'a': d, 'b': d}",
       exe({fn(
           4, {{load_str(0, "abcdefgh"), load_str(2, "a"), load_str(3, "b"), jump(1)},
               {pure(v::pure::MakeDict{r(1), {v::DictEntry{r(2), r(0)}, v::DictEntry{r(3), r(0)}}}),
                pure(v::pure::Copy{r(0), r(1)}), jump(2)},
               {jump(1)}})})},
      {"l = l + l", exe({fn(2, {{load_str(0, std::string(4096, 'x')),
                                 pure(v::pure::MakeList{r(0), {r(0)}}), jump(1)},
                                {bin(v::BinaryOpKind::Add, 0, 0, 0), jump(2)},
                                {jump(1)}})})},
      // g(s) calls g(s) without end, each frame sharing s (before: each holding a copy of its
      // own, over the state bound at the 64th frame).
      {"recursion with a large argument",
       exe({fn(2, {{load_str(0, std::string(16 << 10, 'x')), call(1, 1, {r(0)}), await_(1, 1, 1)},
                   {ret(1)}}),
            fn(2, {{call(1, 1, {r(0)}), await_(1, 1, 1)}, {ret(1)}})}),
       "maximum recursion depth exceeded (10000 live frames)"},
  };
  vm_runtime_core::RunLimits limits;
  limits.max_state_bytes = 1 << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt = start(c.program);
    rt.set_limits(limits);
    const auto raised = ended_at_bound(rt);
    if (!c.recursion_message.empty()) {
      EXPECT_EQ(raised.type_id, "RecursionError");
      EXPECT_EQ(raised.details, S(c.recursion_message));
      continue;
    }
    EXPECT_EQ(raised.type_id, "ResourceLimitError");
    EXPECT_TRUE(over_state_bound(raised.details, limits.max_state_bytes)) << raised.details.debug();
  }
}

TEST(Runtime, SettledValuesTheRunCanNoLongerReadAreReleased) {
  // 2000 results of 64 KiB, 125 MiB together, under a state bound of 1 MiB: each is read once
  // and overwritten by the next.
  constexpr std::int64_t calls = 2000;
  const std::string page(64 << 10, 'x');
  vm_runtime_core::RunLimits limits;
  limits.max_state_bytes = 1 << 20;

  // for i in range(2000): p = action()
  auto actions = exe({fn(5, {{load_int(2, 0), load_int(3, calls), load_int(4, 1), jump(1)},
                             {bin(v::BinaryOpKind::Lt, 1, 2, 3), jump_if(2, 1), jump(4)},
                             {action(0, "page", {}, 3)},
                             {await_(0, 0, 5)},
                             {ret(2)},
                             {bin(v::BinaryOpKind::Add, 2, 2, 4), jump(1)}})});
  Runtime rt = start(actions);
  rt.set_limits(limits);
  Runtime::Emitted out = next_effect(rt);
  std::int64_t settled = 0;
  while (std::holds_alternative<vm_interpreter_extcallset::Effect>(out.effect)) {
    ASSERT_TRUE(rt.resolve_promise(action_call(out).promise_state_id, S(page)));
    ++settled;
    out = next_effect(rt);
  }
  EXPECT_EQ(settled, calls);
  EXPECT_EQ(completed(out), I(calls));
  // Every id stays taken; all but the last few promises (at most the bound's worth since the
  // state was last measured) are gone, entry and value.
  EXPECT_EQ(rt.state().promise_states.next_id().value, static_cast<std::uint64_t>(calls));
  EXPECT_LE(rt.state().promise_states.entries(), limits.max_state_bytes / page.size());

  // for i in range(2000): r = h(s), h returning its argument.
  auto functions = exe({fn(6, {{load_int(2, 0), load_int(3, calls), load_int(4, 1), jump(1)},
                               {bin(v::BinaryOpKind::Lt, 1, 2, 3), jump_if(2, 1), jump(4)},
                               {call(0, 1, {r(5)}), await_(0, 0, 3)},
                               {bin(v::BinaryOpKind::Add, 2, 2, 4), jump(1)},
                               {ret(2)}}),
                        fn(1, {{ret(0)}})});
  std::vector<PromiseValue> args(6);
  args[5] = PromiseValue(S(page));
  Runtime calls_rt = start(functions, args);
  calls_rt.set_limits(limits);
  EXPECT_EQ(completed(next_effect(calls_rt)), I(calls));
}

TEST(Runtime, APromiseStillReferencedKeepsItsValue) {
  // p = action(); a = await p; b = await p: the second await reads the promise again after
  // states were measured in between.
  vm_runtime_core::RunLimits limits;
  limits.max_state_bytes = 8 << 20;
  auto e = exe({fn(4, {{action(0, "a", {}, 1)},
                       {await_(1, 0, 2)},
                       {action(3, "b", {}, 3)},
                       {await_(3, 3, 4)},
                       {await_(2, 0, 5)},
                       {ret(2)}})});
  Runtime rt = start(e);
  rt.set_limits(limits);
  const std::string big(1 << 20, 'y');
  auto first = next_effect(rt);
  ASSERT_TRUE(rt.resolve_promise(action_call(first).promise_state_id, S(big)));
  auto second = next_effect(rt);
  // Settling a value of more than 1 MiB measures the state when the run goes on.
  ASSERT_TRUE(
      rt.resolve_promise(action_call(second).promise_state_id, S(std::string(3 << 19, 'z'))));
  EXPECT_EQ(completed(next_effect(rt)), S(big));
}

// The registers dead where a frame starts each state, on small functions of every kind of flow:
// what a path may still read (across a loop, from a handler, after a resume) is never listed.
TEST(RegisterLiveness, ListsWhatNoPathReadsAgain) {
  using Dead = std::vector<std::uint64_t>;
  struct Case {
    const char* name;
    v::Function function;
    std::vector<Dead> dead;  // per state
  };
  const Case cases[] = {
      // (p) parts = []; parts = parts + [p]; x = action(); return len(parts): once the action
      // is out, the [p] built for the + (r2) and p itself (r1) are dead.
      {"a temporary combined by +",
       fn(5, {{make_list_of(0, {}), make_list_of(2, {r(1)}), bin(v::BinaryOpKind::Add, 0, 0, 2),
               action(3, "x", {}, 1)},
              {await_(3, 3, 2)},
              {pure(v::pure::Length{r(4), r(0)}), ret(4)}}),
       {{0, 2, 3, 4}, {1, 2, 4}, {1, 2, 3, 4}}},
      // i = 0; n = 10; while i < n: i = i + 1 (r3); return i: the loop's registers stay across
      // it, the condition (r2) does not.
      {"a loop",
       fn(4, {{load_int(0, 0), load_int(1, 10), load_int(3, 1), jump(1)},
              {bin(v::BinaryOpKind::Lt, 2, 0, 1), jump_if(2, 2), jump(3)},
              {bin(v::BinaryOpKind::Add, 0, 0, 3), jump(1)},
              {ret(0)}}),
       {{0, 1, 2, 3}, {2}, {2}, {1, 2, 3}}},
      // try: x = f1(a) except E: return a: `a` (r1) stays for the handler after its last use.
      {"a register the handler reads",
       fn(3, {{core(v::core::PushExceptionHandlers{{handler(2, {"E"}, std::nullopt)}}),
               load_int(1, 4), call(0, 1, {r(1)}), await_(0, 0, 1)},
              {ret(0)},
              {ret(1)}}),
       {{0, 2}, {2}, {0, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = exe({c.function, fn(1, {{ret(0)}})});
    RegisterLiveness liveness(*e);
    for (std::uint64_t state = 0; state < c.dead.size(); ++state) {
      SCOPED_TRACE(fmt::format("s{}", state));
      Dead got;
      for (auto reg : liveness.dead_at_start(0, state)) got.push_back(reg.value);
      EXPECT_EQ(got, c.dead[state]);
    }
  }
  // One analysis per executable, shared by its runtimes.
  auto e = exe({fn(1, {{ret(0)}})});
  EXPECT_EQ(RegisterLiveness::of(e), RegisterLiveness::of(e));
}

// The dense analysis the runs replaced, as the reference: a set of registers per state, grown
// until nothing changes; per state, the registers not in its set (none for a state without
// instructions).
std::vector<std::vector<std::uint64_t>> dense_dead_lists(const v::Function& f) {
  const std::size_t n = f.states.size();
  struct Shape {
    std::vector<std::uint64_t> uses, defs, targets;
    bool falls_through = false;
  };
  std::vector<std::vector<Shape>> shapes(n);
  std::uint64_t regs = f.num_regs;
  std::vector<std::uint64_t> handlers;
  for (std::size_t st = 0; st < n; ++st) {
    for (const auto& instruction : f.states[st].instructions) {
      Shape sh;
      auto use = [&](v::RegisterId x) { sh.uses.push_back(x.value); };
      auto def = [&](v::RegisterId x) { sh.defs.push_back(x.value); };
      auto to = [&](v::StateId t) { sh.targets.push_back(t.value); };
      std::visit(
          [&](const auto& set) {
            using Set = std::decay_t<decltype(set)>;
            std::visit(
                [&](const auto& i) {
                  using T = std::decay_t<decltype(i)>;
                  if constexpr (std::is_same_v<Set, v::PureSet>) sh.falls_through = true;
                  // The instructions the generated functions use.
                  if constexpr (std::is_same_v<T, v::pure::LoadConst>) {
                    def(i.dst);
                  } else if constexpr (std::is_same_v<T, v::pure::Copy>) {
                    use(i.src), def(i.dst);
                  } else if constexpr (std::is_same_v<T, v::pure::Binary>) {
                    use(i.op.a), use(i.op.b), def(i.op.dst);
                  } else if constexpr (std::is_same_v<T, v::pure::MakeList>) {
                    for (auto x : i.items) use(x);
                    def(i.dst);
                  } else if constexpr (std::is_same_v<T, v::ext::ActionCall>) {
                    for (auto x : i.args) use(x);
                    def(i.dst), to(i.resume);
                  } else if constexpr (std::is_same_v<T, v::ext::Sleep>) {
                    use(i.duration), def(i.dst), to(i.resume);
                  } else if constexpr (std::is_same_v<T, v::core::Call>) {
                    for (auto x : i.args) use(x);
                    def(i.dst), sh.falls_through = true;
                  } else if constexpr (std::is_same_v<T, v::core::Await>) {
                    use(i.src), to(i.resume);
                  } else if constexpr (std::is_same_v<T, v::core::Select>) {
                    for (const auto& arm : i.arms) use(arm.src), to(arm.resume);
                  } else if constexpr (std::is_same_v<T, v::core::PushExceptionHandlers>) {
                    sh.falls_through = true;
                    for (const auto& h : i.handlers) {
                      handlers.push_back(h.handler_state.value);
                      if (h.exception_dst) regs = std::max(regs, h.exception_dst->value + 1);
                    }
                  } else if constexpr (std::is_same_v<T, v::core::PopExceptionHandlers>) {
                    sh.falls_through = true;
                  } else if constexpr (std::is_same_v<T, v::core::Jump>) {
                    to(i.target_state);
                  } else if constexpr (std::is_same_v<T, v::core::JumpIf>) {
                    use(i.cond), to(i.target_state), sh.falls_through = true;
                  } else if constexpr (std::is_same_v<T, v::core::Raise> ||
                                       std::is_same_v<T, v::core::Return>) {
                    use(i.src);
                  }
                },
                set.instruction);
          },
          instruction.instruction);
      for (auto t : sh.targets) sh.falls_through = sh.falls_through || t == st;
      for (auto x : sh.uses) regs = std::max(regs, x + 1);
      for (auto x : sh.defs) regs = std::max(regs, x + 1);
      shapes[st].push_back(std::move(sh));
    }
  }
  using Set = std::vector<bool>;
  std::vector<Set> entry(n, Set(regs));
  for (bool changed = true; changed;) {
    changed = false;
    Set exceptional(regs);
    for (auto h : handlers) {
      for (std::uint64_t x = 0; h < n && x < regs; ++x)
        exceptional[x] = exceptional[x] || entry[h][x];
    }
    for (std::size_t st = n; st-- > 0;) {
      Set live(regs);
      for (std::size_t i = shapes[st].size(); i-- > 0;) {
        const Shape& sh = shapes[st][i];
        Set next(regs);
        if (sh.falls_through && i + 1 < shapes[st].size()) next = live;
        for (auto t : sh.targets) {
          for (std::uint64_t x = 0; t < n && x < regs; ++x) next[x] = next[x] || entry[t][x];
        }
        for (auto x : sh.defs) next[x] = false;
        for (std::uint64_t x = 0; x < regs; ++x) next[x] = next[x] || exceptional[x];
        for (auto x : sh.uses) next[x] = true;
        live = std::move(next);
      }
      if (live != entry[st]) entry[st] = std::move(live), changed = true;
    }
  }
  std::vector<std::vector<std::uint64_t>> dead(n);
  for (std::size_t st = 0; st < n; ++st) {
    for (std::uint64_t x = 0; x < regs && !shapes[st].empty(); ++x) {
      if (!entry[st][x]) dead[st].push_back(x);
    }
  }
  return dead;
}

// Functions of every kind of flow, generated from a fixed seed (jumps forwards and back, resumes,
// selects, handler blocks, targets past the last state, states without instructions, code after
// a jump): the runs empty exactly the registers the dense analysis lists.
TEST(RegisterLiveness, RunsListWhatTheDenseAnalysisLists) {
  std::mt19937_64 rng(93);
  auto pick = [&](std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng);
  };
  for (int round = 0; round < 3000; ++round) {
    const std::uint64_t n_states = 1 + pick(12);
    const std::uint64_t n_regs = 1 + pick(10);
    // Now and then a target or a register past the function's.
    auto state = [&] { return pick(20) == 0 ? n_states + pick(3) : pick(n_states); };
    auto reg = [&] { return pick(30) == 0 ? n_regs + pick(3) : pick(n_regs); };
    std::vector<std::vector<v::FullSet>> states(n_states);
    for (auto& instructions : states) {
      const std::uint64_t count = pick(6) == 0 ? 0 : 1 + pick(5);
      for (std::uint64_t i = 0; i < count; ++i) {
        switch (pick(14)) {
          case 0:
            instructions.push_back(load_int(reg(), 1));
            break;
          case 1:
            instructions.push_back(pure(v::pure::Copy{r(reg()), r(reg())}));
            break;
          case 2:
            instructions.push_back(bin(v::BinaryOpKind::Add, reg(), reg(), reg()));
            break;
          case 3:
            instructions.push_back(make_list_of(reg(), {r(reg()), r(reg())}));
            break;
          case 4:
            instructions.push_back(call(reg(), 1, {r(reg())}));
            break;
          case 5:
            instructions.push_back(await_(reg(), reg(), state()));
            break;
          case 6:
            instructions.push_back(
                core(v::core::Select{{v::SelectArm{r(reg()), r(reg()), s(state())},
                                      v::SelectArm{r(reg()), r(reg()), s(state())}}}));
            break;
          case 7: {
            std::optional<std::uint64_t> dst;
            if (pick(2) == 0) dst = reg();
            instructions.push_back(
                core(v::core::PushExceptionHandlers{{handler(state(), {"E"}, dst)}}));
            break;
          }
          case 8:
            instructions.push_back(core(v::core::PopExceptionHandlers{}));
            break;
          case 9:
            instructions.push_back(jump(state()));
            break;
          case 10:
            instructions.push_back(jump_if(state(), reg()));
            break;
          case 11:
            instructions.push_back(pick(2) ? ret(reg()) : core(v::core::Raise{r(reg())}));
            break;
          case 12:
            instructions.push_back(action(reg(), "a", {r(reg())}, state()));
            break;
          default:
            instructions.push_back(ext(v::ext::Sleep{r(reg()), r(reg()), s(state())}));
            break;
        }
      }
    }
    auto function = fn(n_regs, std::move(states));
    const auto expected = dense_dead_lists(function);
    auto e = exe({function, fn(1, {{ret(0)}})});
    RegisterLiveness liveness(*e);
    for (std::uint64_t st = 0; st < n_states; ++st) {
      std::vector<std::uint64_t> got;
      for (auto reg_id : liveness.dead_at_start(0, st)) got.push_back(reg_id.value);
      ASSERT_EQ(got, expected[st]) << "round " << round << ", state " << st;
    }
  }
}

// A function of N lines `vN = h(v=N)` as the compiler builds it (the argument in a temporary,
// the call, its await into the line's own register): its analysis takes a few bytes per line,
// where sets per state took N^2 / 2 entries (8 GiB at N = 16,000).
TEST(RegisterLiveness, AWideFunctionTakesSpaceInProportionToItsLength) {
  for (std::uint64_t n : {1000, 16000}) {
    SCOPED_TRACE(n);
    std::vector<std::vector<v::FullSet>> states(n + 1);
    const std::uint64_t temp = n + 1, promise = n + 2;
    for (std::uint64_t line = 0; line < n; ++line) {
      states[line] = {load_int(temp, static_cast<std::int64_t>(line)), call(promise, 1, {r(temp)}),
                      await_(line + 1, promise, line + 1)};
    }
    states[n] = {ret(n)};
    auto e = exe({fn(n + 3, std::move(states)), fn(1, {{ret(0)}})});
    RegisterLiveness liveness(*e);
    EXPECT_LT(liveness.bytes(), 64 * n);
    // Where line k starts, the results of the lines before are dead, the last one's is not
    // (the return reads it).
    EXPECT_FALSE(liveness.live_at_start(0, n / 2, n / 2));
    EXPECT_TRUE(liveness.live_at_start(0, n, n));
    EXPECT_EQ(liveness.dead_at_start(0, n).size(), n + 2);
  }
}

// Many values live across many early returns: exact runs would number N^2 (each value is live at
// every check and dead at every return between them) and the walks would take N^2 steps; the
// analysis stays within its budgets by keeping some registers from their first state to their
// last, or everywhere, and never empties a register a path reads.
TEST(RegisterLiveness, BeyondItsBudgetsTheAnalysisOnlyKeepsMore) {
  const std::uint64_t n = 1500;
  // States 0..n-1: vK = 1; states n+2K: if vK goes to n+2K+1 (return vK), else on; state 3n:
  // reads them all.
  std::vector<std::vector<v::FullSet>> states(3 * n + 1);
  for (std::uint64_t k = 0; k < n; ++k) {
    states[k] = {load_int(k, 1), jump(k + 1)};
    states[n + 2 * k] = {jump_if(n + 2 * k + 1, k), jump(n + 2 * k + 2)};
    states[n + 2 * k + 1] = {ret(k)};
  }
  std::vector<v::RegisterId> all;
  for (std::uint64_t k = 0; k < n; ++k) all.push_back(r(k));
  states[3 * n] = {make_list_of(n, all), ret(n)};
  auto function = fn(n + 1, std::move(states));
  const auto expected = dense_dead_lists(function);
  auto e = exe({function});
  RegisterLiveness liveness(*e);
  std::uint64_t kept = 0;
  for (std::uint64_t st = 0; st < expected.size(); ++st) {
    const auto got = liveness.dead_at_start(0, st);
    for (auto x : got) {
      ASSERT_TRUE(std::binary_search(expected[st].begin(), expected[st].end(), x.value))
          << "state " << st << " empties r" << x.value << ", which a path reads";
    }
    kept += expected[st].size() - got.size();
  }
  EXPECT_GT(kept, 0u);
  // Exact runs: 2.25 million, 27 MB.
  EXPECT_LT(liveness.bytes(), std::size_t{1} << 20);
}

TEST(Runtime, TemporariesHoldNothingAfterTheInstructionThatCombinesThem) {
  // parts = []; parts = parts + [p]; x = action(); return len(parts): once the action is
  // emitted the state holds `parts` alone, not the [p] built for the `+` (nor `p`, which
  // nothing reads any more).
  const std::string page(1 << 20, 'x');
  auto e = exe({fn(5, {{make_list_of(0, {}), make_list_of(2, {r(1)}),
                        bin(v::BinaryOpKind::Add, 0, 0, 2), action(3, "x", {}, 1)},
                       {await_(3, 3, 2)},
                       {pure(v::pure::Length{r(4), r(0)}), ret(4)}})});
  std::vector<PromiseValue> args(2);
  args[1] = PromiseValue(S(page));
  Runtime rt = start(e, args);
  vm_runtime_core::RunLimits limits;
  limits.max_state_bytes = (5 << 20) / 2;
  rt.set_limits(limits);
  auto call = next_effect(rt);
  // As before a snapshot.
  rt.release_unreachable();
  const std::uint64_t held = vm_runtime_core::state_bytes(rt.state());
  EXPECT_GT(held, page.size());
  EXPECT_LT(held, page.size() + (64 << 10));
  // Measured when the run goes on, the state is within a bound that three copies would break.
  ASSERT_TRUE(rt.resolve_promise(action_call(call).promise_state_id, I(0)));
  EXPECT_EQ(completed(next_effect(rt)), I(1));
}

}  // namespace
}  // namespace trelvon::vm_runtime
