/*
 * Checks the duration conversion by table, then runs the interpreter on small hand-built frames.
 * Two helpers supply a frame with empty registers and an action call with a fixed destination and
 * resume state. The execution tests look at the returned effect or error, and the action call
 * tests also look at the promise table and ready queue, where suspension leaves its traces.
 */
#include <trelvon/vm_interpreter_extcallset/interpreter.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace trelvon::vm_interpreter_extcallset {
namespace {

using vm_runtime_core::Frame;
using vm_runtime_core::PromiseValue;
using vm_runtime_core::RuntimeState;
using K = SleepDurationError::Kind;

TEST(SleepDuration, Table) {
  struct Case {
    std::string name;
    ReadyValue value;
    std::optional<std::pair<std::uint64_t, std::uint32_t>> duration;
    // Compared only when duration is empty, so rows that expect success can leave it out.
    K error = K::Zero;
  };
  // The rows sit on the edges of the conversion: both zeros, a value that rounds to zero, one that
  // carries into the next second, ties in both directions, and the two sides of 2^64. The largest
  // double below it is 2^64 - 2048, which takes the left-shift path with a shift of 11.
  std::vector<Case> cases = {
      {"2", ReadyValue::from_int(2), std::pair<std::uint64_t, std::uint32_t>{2, 0}},
      {"0", ReadyValue::from_int(0), std::nullopt, K::Zero},
      {"-1", ReadyValue::from_int(-1), std::nullopt, K::Negative},
      {"1.5", ReadyValue::from_float(1.5), std::pair<std::uint64_t, std::uint32_t>{1, 500'000'000}},
      {"0.0", ReadyValue::from_float(0.0), std::nullopt, K::Zero},
      {"-0.0", ReadyValue::from_float(-0.0), std::nullopt, K::Zero},
      {"1e-10", ReadyValue::from_float(1e-10), std::nullopt, K::Zero},
      {"-1.0", ReadyValue::from_float(-1.0), std::nullopt, K::FloatConversionNegative},
      {"2^64", ReadyValue::from_float(18446744073709551616.0), std::nullopt,
       K::FloatConversionTooLarge},
      {"0.9999999999", ReadyValue::from_float(0.9999999999),
       std::pair<std::uint64_t, std::uint32_t>{1, 0}},
      {"0.0009765625 (tie to even, down)", ReadyValue::from_float(0.0009765625),
       std::pair<std::uint64_t, std::uint32_t>{0, 976562}},
      {"0.0029296875 (tie to even, up)", ReadyValue::from_float(0.0029296875),
       std::pair<std::uint64_t, std::uint32_t>{0, 2929688}},
      {"largest double below 2^64", ReadyValue::from_float(18446744073709549568.0),
       std::pair<std::uint64_t, std::uint32_t>{18446744073709549568u, 0}},
      {"False", ReadyValue::from_bool(false), std::nullopt, K::UnsupportedValue},
      {"'1'", ReadyValue::from_string("1"), std::nullopt, K::UnsupportedValue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = to_sleep_duration(c.value);
    if (c.duration) {
      // An ASSERT leaves the whole test function, so a failure here also skips the remaining rows;
      // the trace names the row that failed.
      ASSERT_TRUE(r) << r.error().debug();
      EXPECT_EQ(r->secs(), c.duration->first);
      EXPECT_EQ(r->subsec_nanos(), c.duration->second);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, c.error);
    }
  }
}

// The frame starts in state 0 with all registers empty, as no call arguments are given; tests fill
// only the ones they need.
Frame frame(std::size_t regs) {
  return Frame{vm_bytecode_core::FunctionId{0},
               vm_bytecode_core::StateId{0},
               *vm_runtime_core::Registers::new_for_fn_call(regs, {}),
               std::nullopt,
               {},
               vm_runtime_core::TopLevel{}};
}

// The destination is r0 and the resume state is 5, which differs from the frame's starting state 0
// so that the change can be seen.
vm_instructions_extcallset::ActionCall call(std::vector<std::uint64_t> args) {
  vm_instructions_extcallset::ActionCall c{vm_bytecode_core::RegisterId{0},
                                           action_core::ActionRef{"fetch", "tools", {"url"}},
                                           {},
                                           vm_bytecode_core::StateId{5}};
  for (auto a : args) c.args.push_back(vm_bytecode_core::RegisterId{a});
  return c;
}

TEST(ActionCall, CapturesArgumentsAndSuspendsFirstInQueue) {
  RuntimeState st;
  // A frame already waiting in the queue makes the order visible: the suspended one must land
  // ahead of it.
  st.ready.push_back(frame(1));
  // Takes promise id 0, so the call must get id 1 and a default id of 0 could not pass by
  // accident.
  st.promise_states.push_waiting();
  Frame f = frame(3);
  ASSERT_TRUE(f.regs.set(vm_bytecode_core::RegisterId{1}, PromiseValue(ReadyValue::from_int(4))));
  auto out =
      ExtCallSetInterpreter{}.execute(st, f, vm_instructions_extcallset::ExtCallSet{call({1})});
  ASSERT_TRUE(out);
  const auto& effect = std::get<ActionCallEffect>(*out);
  EXPECT_EQ(effect.promise_state_id.value, 1u);
  EXPECT_EQ(effect.action_ref.action_name, "fetch");
  EXPECT_EQ(effect.args, std::vector<ReadyValue>{ReadyValue::from_int(4)});
  // The queued frame is inspected from here on, not f, because a successful execute has moved f
  // away.
  ASSERT_EQ(st.ready.size(), 2u);
  EXPECT_EQ(st.ready.front().state, vm_bytecode_core::StateId{5});
  EXPECT_EQ(st.ready.front().regs.slots()[0], std::optional<PromiseValue>(PromiseValue::pending(
                                                  vm_runtime_promise_core::PromiseStateId{1})));
}

TEST(ActionCall, FailuresChangeNothing) {
  struct Case {
    std::string name;
    std::vector<std::uint64_t> args;
    std::string debug;
  };
  // Two rows put a good argument first, so the expected position 1 shows that the failing argument
  // is reported by its place in the list. The last row names r9 in a frame of four registers.
  std::vector<Case> cases = {
      {"pending second argument",
       {1, 2},
       "ActionCall(ArgumentCapture { arg_pos: 1, source: UnresolvedPromise(UnresolvedPromiseError "
       "{ promise_state_id: PromiseStateId(0) }) })"},
      {"empty argument", {1, 3}, "ActionCall(MissingArgument { arg_pos: 1, register: r3 })"},
      {"argument out of range", {9}, "RegisterOutOfRange { register: r9, register_count: 4 }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeState st;
    // Gives r2 a real promise to wait on, with id 0; the next id is then 1.
    st.promise_states.push_waiting();
    Frame f = frame(4);
    // With r1 ready and r2 pending, r0 and r3 stay empty, which is what the empty-argument row
    // relies on.
    ASSERT_TRUE(f.regs.set(vm_bytecode_core::RegisterId{1}, PromiseValue(ReadyValue::from_int(4))));
    ASSERT_TRUE(f.regs.set(vm_bytecode_core::RegisterId{2},
                           PromiseValue::pending(vm_runtime_promise_core::PromiseStateId{0})));
    auto out = ExtCallSetInterpreter{}.execute(
        st, f, vm_instructions_extcallset::ExtCallSet{call(c.args)});
    ASSERT_FALSE(out);
    EXPECT_EQ(debug(out.error()), c.debug);
    // Still 1 means that the failed call added no promise.
    EXPECT_EQ(st.promise_states.next_id().value, 1u);
    EXPECT_TRUE(st.ready.empty());
  }
}

TEST(Sleep, EmitsSkipAllowedAsTheNegationOfUnskippable) {
  for (bool unskippable : {false, true}) {
    SCOPED_TRACE(unskippable);
    RuntimeState st;
    Frame f = frame(2);
    // A quarter second is exact in binary, so 250000000 ns is expected with no rounding involved.
    ASSERT_TRUE(
        f.regs.set(vm_bytecode_core::RegisterId{1}, PromiseValue(ReadyValue::from_float(0.25))));
    auto out = ExtCallSetInterpreter{}.execute(
        st, f,
        vm_instructions_extcallset::ExtCallSet{vm_instructions_extcallset::Sleep{
            vm_bytecode_core::RegisterId{0}, vm_bytecode_core::RegisterId{1},
            vm_bytecode_core::StateId{2}, unskippable}});
    ASSERT_TRUE(out);
    const auto& sleep = std::get<SleepEffect>(*out);
    EXPECT_EQ(sleep.skip_allowed, !unskippable);
    EXPECT_EQ(sleep.duration.subsec_nanos(), 250'000'000u);
    EXPECT_EQ(sleep.duration.secs(), 0u);
    // The state is fresh in each pass, so the sleep's promise is the first one and has id 0.
    EXPECT_EQ(sleep.promise_state_id.value, 0u);
  }
}

}  // namespace
}  // namespace trelvon::vm_interpreter_extcallset
