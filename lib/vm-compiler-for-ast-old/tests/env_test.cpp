/*
 * Checks the compiler's bookkeeping types directly, without compiling a program: register and slot
 * numbering, initialization flags and their joins, the loop stack, error-stopping maps and state
 * reservation. A frame hands out registers while a separate flow records which slots hold a value,
 * so the frame test passes both along together. Expected numbers depend on the order of calls, so
 * an added allocation shifts the later ones.
 */
#include <trelvon/vm_compiler_for_ast_old/env.hpp>

#include <gtest/gtest.h>

namespace trelvon::vm_compiler_for_ast_old {
namespace {

// Makes slot i exist before it may be marked, so trailing false flags still count towards the
// flow's length.
FlowState flow_of(std::vector<bool> flags) {
  FlowState f;
  for (std::size_t i = 0; i < flags.size(); ++i) {
    f.ensure_slot(i);
    if (flags[i]) f.mark_initialized(i);
  }
  return f;
}

TEST(LocalFrameTest, NumbersInputsLocalsAndTemporaries) {
  LocalFrame frame;
  FlowState flow;
  EXPECT_EQ(frame.declare_input(flow, "a")->reg, RegisterId{0});
  EXPECT_EQ(frame.declare_input(flow, "b")->reg, RegisterId{1});
  EXPECT_FALSE(frame.declare_input(flow, "a"));  // duplicate: nothing changes
  EXPECT_EQ(frame.next_register(), 2u);

  auto t2 = frame.allocate_temporary_register();
  auto t3 = frame.allocate_temporary_register();
  EXPECT_EQ(t2.reg(), RegisterId{2});
  EXPECT_EQ(t3.reg(), RegisterId{3});
  t2.release();
  t3.release();
  t3.release();  // at most once
  // Releases append in order and allocation takes from the back, so r3 is reused before r2.
  EXPECT_EQ(frame.free_registers(), (std::vector<RegisterId>{RegisterId{2}, RegisterId{3}}));

  // A local never takes a released register.
  const LocalSlot x = frame.get_or_declare_local("x", flow);
  // Slots count named variables only, while registers also count temporaries, so x has slot 2 but
  // register 4.
  EXPECT_EQ(x.slot, 2u);
  EXPECT_EQ(x.reg, RegisterId{4});
  EXPECT_FALSE(frame.resolve_initialized_local("x", flow));
  flow.mark_initialized(x.slot);
  EXPECT_EQ(frame.resolve_initialized_local("x", flow)->reg, RegisterId{4});
  EXPECT_EQ(frame.get_or_declare_local("x", flow).reg, RegisterId{4});

  EXPECT_EQ(frame.allocate_temporary_register().reg(), RegisterId{3});
  auto next = frame.allocate_temporary_register();  // 3 went back when the first was dropped
  EXPECT_EQ(next.reg(), RegisterId{3});
  EXPECT_EQ(frame.allocate_temporary_register().reg(), RegisterId{2});
  // A fresh register skips the free list and takes the next number.
  EXPECT_EQ(frame.fresh_register(), RegisterId{5});
  EXPECT_EQ(frame.next_register(), 6u);
}

TEST(FlowStateTest, JoinsFlowsOfDifferentLengths) {
  const FlowState shorter = flow_of({true, true});
  const FlowState longer = flow_of({true, false, true, true, false});
  // Slots beyond the shorter flow count as uninitialized, so slots 2 and 3 survive the union but
  // not the intersection.
  EXPECT_EQ(FlowState::intersect_branches({shorter, longer}).flags(),
            (std::vector<bool>{true, false, false, false, false}));
  EXPECT_EQ(FlowState::union_branches({shorter, longer}).flags(),
            (std::vector<bool>{true, true, true, true, false}));
  EXPECT_FALSE(shorter.is_initialized(7));
}

TEST(ConditionalJoinTest, FinishesWithTheIntersectionOrNothing) {
  ConditionalJoin none(flow_of({true}), StateId{4});
  EXPECT_FALSE(std::move(none).finish());

  ConditionalJoin join(flow_of({true}), StateId{4});
  join.record_continuation(flow_of({true, true}));
  // The fallthrough contributes the starting flow {true}, which lacks slot 1 and so clears it in
  // the result.
  join.record_fallthrough();
  auto joined = std::move(join).finish();
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->first.flags(), (std::vector<bool>{true, false}));
  EXPECT_EQ(joined->second, StateId{4});
}

TEST(LoopControlStackTest, WithLoopLeavesTheEnclosingStack) {
  const LoopControlStack outer;
  const LoopControlStack inner = outer.with_loop({StateId{3}, StateId{1}, 0});
  EXPECT_TRUE(outer.empty());
  EXPECT_EQ(inner.innermost().break_target, StateId{3});
}

TEST(EEVecTest, TryMapStopsAtTheFirstError) {
  int calls = 0;
  auto empty = EEVec<int>().try_map([&](int v) -> tl::expected<int, std::string> {
    ++calls;
    return v;
  });
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(calls, 0);

  auto failed = EEVec<int>({1, 2, 3}).try_map([&](int v) -> tl::expected<int, std::string> {
    ++calls;
    if (v == 2) return tl::unexpected(std::string("two"));
    return v * 10;
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "two");
  // The callback ran for 1 and 2; element 3 was not visited.
  EXPECT_EQ(calls, 2);
}

TEST(FunctionStatesTest, ReservesStatesInOrder) {
  FunctionStates states;
  EXPECT_EQ(states.current_state, StateId{0});
  EXPECT_EQ(states.reserve_state(), StateId{1});
  EXPECT_EQ(states.reserve_state(), StateId{2});
  // Reserving a state does not move the emission point away from state 0.
  EXPECT_EQ(states.current_state, StateId{0});
  EXPECT_EQ(states.size(), 3u);
}

}  // namespace
}  // namespace trelvon::vm_compiler_for_ast_old
