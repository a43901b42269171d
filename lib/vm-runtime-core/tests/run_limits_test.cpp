/*
 * Tests the byte and depth measures of values, the bounds on strings and collections, and the
 * release of settled promises that nothing can reach. The first two tests run tables of small
 * values with hand-computed results through several measuring functions, which must agree with
 * each other. The later ones fill a RuntimeState directly, without running any code in it, and
 * check state_bytes against what release_unreachable returns and keeps.
 */
#include <trelvon/vm_runtime_core/run_limits.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace trelvon::vm_runtime_core {
namespace {

ReadyValue S(std::string x) {
  return ReadyValue::from_string(std::move(x));
}
PromiseValue P(ReadyValue v) {
  return PromiseValue(std::move(v));
}
ReadyValue L(vm_value::List items) {
  return ReadyValue::from_list(std::move(items));
}
PromiseValue pending(std::uint64_t id) {
  return PromiseValue::pending(PromiseStateId{id});
}

TEST(MeasureValue, CountsWhatAValueHoldsAndItsDepth) {
  vm_value::Dict dict;
  dict.insert_or_assign("k", P(L({P(ReadyValue::from_int(1))})));
  ReadyValue s = S("abcdefgh");
  // Each pass wraps two references to the previous value, giving 2 + 4 + 8 = 14 entries below the
  // top list. This measure counts a payload once for every path that leads to it, unlike
  // state_bytes further down.
  for (int k = 0; k < 3; ++k) s = L({P(s), P(s)});
  struct MeasureCase {
    std::string name;
    PromiseValue value;
    std::uint64_t bytes;
    std::size_t depth;
  };
  // Every value costs 40 bytes, plus the length of a string, a dict key or an exception's type
  // name. The dict case is 40 for the dict, 1 for the key "k", 40 for the list and 40 for the int.
  const std::vector<MeasureCase> cases = {
      {"int", P(ReadyValue::from_int(7)), 40, 0},
      {"pending", pending(3), 40, 0},
      {"string", P(S("abc")), 43, 0},
      {"list", P(L({P(ReadyValue::from_int(1)), P(S("ab"))})), 40 + 40 + 42, 1},
      {"dict", P(ReadyValue::from_dict(dict)), 40 + 1 + 40 + 40, 2},
      {"exception", PromiseValue::make_exception("E", P(S("x"))), 40 + 1 + 41, 1},
      // Three doublings of a list of itself: 14 entries, 8 of them copies of the string.
      {"s = [s, s] three times", P(s), 40 + 14 * 40 + 8 * 8, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ValueMeasure m = measure_value(c.value);
    EXPECT_EQ(m.bytes, c.bytes);
    EXPECT_EQ(m.depth, c.depth);
    // What a value holds leaves out its own 40 bytes: 0 for an int, 3 for "abc".
    EXPECT_EQ(held_bytes(c.value), c.bytes - 40);
    if (c.value.is_ready()) {
      EXPECT_EQ(measure_value(c.value.ready()).bytes, value_bytes(c.value.ready()));
      RunLimits limits;
      ValueMeasure checked;
      BoundError over{};
      // This overload returns true when a bound is exceeded. Under the default limits none of the
      // cases is, and the measure must equal that of the plain overload.
      EXPECT_FALSE(measure_value(c.value.ready(), limits, checked, over));
      EXPECT_EQ(checked.bytes, c.bytes);
      EXPECT_EQ(checked.depth, c.depth);
    }
  }
}

TEST(MeasureValue, FindsWhatIsOverTheValueBoundsInTheSameWalk) {
  RunLimits limits;
  limits.max_string_bytes = 4;
  limits.max_collection_entries = 2;
  struct OverCase {
    std::string name;
    ReadyValue value;
    std::string message;  // empty: within the bounds
  };
  // In the last case both the 3-entry list and the 6-byte string are over their bounds, and the
  // list is reported because it comes first.
  const std::vector<OverCase> cases = {
      {"within", L({P(S("abcd")), P(S("ab"))}), ""},
      {"nested string", L({P(L({P(S("abcde"))}))}),
       "string of 5 bytes is over the bound of 4 (TRELVON_VM_MAX_STRING_BYTES)"},
      {"first of two", L({P(L(vm_value::List(3))), P(S("abcdef"))}),
       "list of 3 entries is over the bound of 2 (TRELVON_VM_MAX_COLLECTION_ENTRIES)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ValueMeasure m;
    BoundError over{};
    const bool found = measure_value(c.value, limits, m, over);
    EXPECT_EQ(found, !c.message.empty());
    if (found) {
      EXPECT_EQ(over.message(), c.message);
    }
    BoundError old{};
    EXPECT_EQ(find_oversized(c.value, limits, old), found);
    if (found) {
      EXPECT_EQ(old, over);
    }
    // The walk goes on after it finds something over a bound, so the byte count is complete in
    // those cases too.
    EXPECT_EQ(m.bytes, value_bytes(c.value));
  }
}

Frame frame_with(std::vector<PromiseValue> regs) {
  // The size may be read before or after the vector is moved from. Either way the frame gets one
  // register per value, because new_for_fn_call widens a frame to fit its arguments.
  return Frame{FunctionId{0}, StateId{0}, *Registers::new_for_fn_call(regs.size(), std::move(regs)),
               std::nullopt,  {},         TopLevel{}};
}

// Overwrites the table entry instead of calling resolve_promise, so no waiter is woken and no
// frame is added to the ready queue.
void settle(RuntimeState& st, std::uint64_t id, PromiseValue v) {
  *st.promise_states.get_mut(PromiseStateId{id}) = Settled{Resolved{std::move(v)}};
}

// Whether the promise is still kept (a released one is dropped from the table).
bool holds_value(const RuntimeState& st, std::uint64_t id) {
  return st.promise_states.get(PromiseStateId{id}) != nullptr;
}

TEST(ReleaseUnreachable, KeepsWhatTheRunCanStillReadAndReleasesTheRest) {
  const PromiseValue big = P(S(std::string(1000, 'x')));
  struct ReachCase {
    std::string name;
    // Builds the state: promises 0 and 1 are settled with `big` (promise 1 also with a
    // reference to promise 0 when `chained`), promise 2 waits.
    std::function<void(RuntimeState&)> refer;
    bool chained;
    std::vector<bool> kept;  // whether promises 0, 1 and 2 keep their values
  };
  const std::vector<ReachCase> cases = {
      {"nothing refers to them", [](RuntimeState&) {}, false, {false, false, true}},
      {"a register refers to one",
       [](RuntimeState& st) { st.ready.push_back(frame_with({pending(1)})); },
       false,
       {false, true, true}},
      {"a list in a register",
       [](RuntimeState& st) { st.ready.push_back(frame_with({P(L({pending(0)}))})); },
       false,
       {true, false, true}},
      {"through the value of one that is read",
       [](RuntimeState& st) { st.ready.push_back(frame_with({pending(1)})); },
       true,
       {true, true, true}},
      {"through the value of one that is not", [](RuntimeState&) {}, true, {false, false, true}},
      {"a frame parked on a waiting promise",
       [](RuntimeState& st) {
         // Promise 2 still waits, so a frame parked on it can run again, and what that frame's
         // registers refer to must be kept.
         std::get<Waiting>(*st.promise_states.get_mut(PromiseStateId{2}))
             .waiters.emplace_back(
                 AwaitWaiter{{frame_with({pending(0)}), ResumeWithValue{RegisterId{0}}}});
       },
       false,
       {true, false, true}},
      {"a frame's pending exception",
       [](RuntimeState& st) {
         // The frame has no registers, which leaves the exception's details as the only reference
         // to promise 1.
         Frame f = frame_with({});
         f.exception = vm_value::Exception{"E", pending(1)};
         st.ready.push_back(std::move(f));
       },
       false,
       {false, true, true}},
      {"a select continuation",
       [](RuntimeState& st) {
         st.select_states.insert(Continuation<ResumeSelectArm>{frame_with({pending(0)}), {}});
       },
       false,
       {true, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeState st;
    for (int k = 0; k < 3; ++k) (void)st.promise_states.push_waiting();
    settle(st, 0, big);
    // When chained, promise 1 refers to promise 0, but that keeps promise 0 only if promise 1 is
    // itself reached from a frame.
    settle(st, 1, c.chained ? P(L({big, pending(0)})) : big);
    c.refer(st);
    const std::uint64_t before = state_bytes(st);
    const std::uint64_t after = release_unreachable(st);
    // The total returned by the release must match a fresh count of the trimmed state.
    EXPECT_EQ(after, state_bytes(st));
    EXPECT_LE(after, before);
    for (std::uint64_t id = 0; id < 3; ++id) {
      EXPECT_EQ(holds_value(st, id), c.kept[id]) << "promise " << id;
    }
    // The waiting promise survives in every case, even when nothing refers to it.
    EXPECT_TRUE(std::holds_alternative<Waiting>(*st.promise_states.get(PromiseStateId{2})));
    // Ids stay taken: the next promise gets the next id.
    EXPECT_EQ(st.promise_states.push_waiting(), PromiseStateId{3});
  }
}

// Values that share a payload: the state counts it once, values copied apart count each copy,
// and a release walks it once and keeps what it reaches.
TEST(StateBytes, CountsASharedPayloadOnce) {
  const ReadyValue page = S(std::string(1 << 20, 'x'));
  // A round trip through the encoding builds a value with a payload of its own, where a plain copy
  // would share it.
  auto deep = [](const ReadyValue& v) { return *msgpack::decode<ReadyValue>(msgpack::encode(v)); };
  RuntimeState shared;
  RuntimeState copies;
  // Three frames, each holding the page twice and a list of it twice: twelve references.
  for (int k = 0; k < 3; ++k) {
    shared.ready.push_back(frame_with({P(page), P(page), P(L({P(page), P(page)}))}));
    copies.ready.push_back(
        frame_with({P(deep(page)), P(deep(page)), P(L({P(deep(page)), P(deep(page))}))}));
  }
  const std::uint64_t all = state_bytes(copies);
  // The two states differ only in sharing: one payload is counted instead of twelve, so the total
  // is smaller by 11 of them.
  EXPECT_EQ(state_bytes(shared), all - 11 * (1 << 20));
  EXPECT_EQ(release_unreachable(shared), all - 11 * (1 << 20));
  // Every copy is held by a ready frame, so the release has nothing to free.
  EXPECT_EQ(release_unreachable(copies), all);
  // The count stops past its bound.
  EXPECT_LE(state_bytes(copies, 1 << 20), (2 << 20) + 4096);
}

}  // namespace
}  // namespace trelvon::vm_runtime_core
