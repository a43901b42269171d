#include <trelvon/task_kit/thread.hpp>
#include <trelvon/vm_runtime_core/runtime_state.hpp>
#include <trelvon/vm_runtime_core/value_depth.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace trelvon::vm_runtime_core {
namespace {

ReadyValue I(std::int64_t x) {
  return ReadyValue::from_int(x);
}
PromiseValue R(std::int64_t x) {
  return PromiseValue(I(x));
}
RegisterId r(std::uint64_t i) {
  return RegisterId{i};
}
StateId s(std::uint64_t i) {
  return StateId{i};
}
PromiseStateId p(std::uint64_t i) {
  return PromiseStateId{i};
}

// A frame of function `func` with `regs` empty registers, marked by `func` to tell frames apart.
Frame frame(std::uint64_t func, std::size_t regs = 3) {
  return Frame{FunctionId{func}, s(0), *Registers::new_for_fn_call(regs, {}),
               std::nullopt,     {},   TopLevel{}};
}

void park_await(RuntimeState& st, PromiseStateId id, Frame f, std::uint64_t dst,
                std::uint64_t resume) {
  f.state = s(resume);
  std::get<Waiting>(*st.promise_states.get_mut(id))
      .waiters.emplace_back(AwaitWaiter{{std::move(f), ResumeWithValue{r(dst)}}});
}

std::vector<std::uint64_t> ready_funcs(const RuntimeState& st) {
  std::vector<std::uint64_t> out;
  for (const auto& f : st.ready) out.push_back(f.func.value);
  return out;
}

TEST(Settlement, WakesWaitersInRegistrationOrderBehindReadyFrames) {
  RuntimeState st;
  auto id = st.promise_states.push_waiting();
  st.ready.push_back(frame(9));
  park_await(st, id, frame(1), 0, 4);
  park_await(st, id, frame(2), 1, 5);

  ASSERT_TRUE(st.resolve_promise(id, R(7)));
  EXPECT_EQ(ready_funcs(st), (std::vector<std::uint64_t>{9, 1, 2}));
  EXPECT_EQ(st.ready[1].state, s(4));
  EXPECT_EQ(st.ready[1].regs.slots()[0], std::optional<PromiseValue>(R(7)));
  EXPECT_EQ(st.ready[2].regs.slots()[1], std::optional<PromiseValue>(R(7)));
  EXPECT_TRUE(std::holds_alternative<Settled>(*st.promise_states.get(id)));

  auto again = st.resolve_promise(id, R(8));
  ASSERT_FALSE(again);
  EXPECT_EQ(std::get<AlreadySettled<PromiseValue>>(again.error()).given, R(8));
  EXPECT_EQ(std::get<Resolved>(std::get<Settled>(*st.promise_states.get(id)).settled).value, R(7));
  EXPECT_EQ(st.ready.size(), 3u);
}

TEST(Settlement, MissingPromiseChangesNothing) {
  RuntimeState st;
  for (int i = 0; i < 4; ++i) st.promise_states.push_waiting();
  auto r5 = st.resolve_promise(p(5), R(1));
  ASSERT_FALSE(r5);
  EXPECT_EQ(std::get<PromiseStateNotFoundError>(r5.error()).promise_state_id, p(5));
  auto j5 = st.reject_promise(p(5), Exception{"E", R(1)});
  ASSERT_FALSE(j5);
  EXPECT_EQ(st.waiting_promise_ids().size(), 4u);
}

TEST(Settlement, RejectionKeepsAnExceptionAlreadyPending) {
  RuntimeState st;
  auto id = st.promise_states.push_waiting();
  Frame f = frame(1);
  f.exception = Exception{"First", R(0)};
  park_await(st, id, std::move(f), 0, 3);
  ASSERT_TRUE(st.reject_promise(id, Exception{"Second", R(0)}));
  ASSERT_EQ(st.ready.size(), 1u);
  EXPECT_EQ(st.ready[0].exception->type_id, "First");
  EXPECT_EQ(st.ready[0].state, s(3));
  EXPECT_FALSE(st.ready[0].regs.slots()[0].has_value());
}

TEST(Settlement, FirstSettledSelectArmWinsOnce) {
  RuntimeState st;
  auto p1 = st.promise_states.push_waiting();
  auto p2 = st.promise_states.push_waiting();
  auto sel = st.select_states.insert({frame(1), ResumeSelectArm{}});
  EXPECT_EQ(sel.value, 0u);
  std::get<Waiting>(*st.promise_states.get_mut(p1))
      .waiters.emplace_back(SelectWaiter{{sel, SelectArm{r(0), s(10)}}});
  std::get<Waiting>(*st.promise_states.get_mut(p2))
      .waiters.emplace_back(SelectWaiter{{sel, SelectArm{r(1), s(20)}}});

  ASSERT_TRUE(st.resolve_promise(p2, R(2)));
  ASSERT_EQ(st.ready.size(), 1u);
  EXPECT_EQ(st.ready[0].state, s(20));
  EXPECT_EQ(st.ready[0].regs.slots()[1], std::optional<PromiseValue>(R(2)));
  EXPECT_TRUE(st.select_states.continuations().empty());

  ASSERT_TRUE(st.resolve_promise(p1, R(1)));
  EXPECT_EQ(st.ready.size(), 1u);
  EXPECT_EQ(st.select_states.insert({frame(2), ResumeSelectArm{}}).value, 1u);
}

TEST(Settlement, TwoArmsOnOnePromiseResumeAtTheEarlierArm) {
  RuntimeState st;
  auto id = st.promise_states.push_waiting();
  auto sel = st.select_states.insert({frame(1), ResumeSelectArm{}});
  auto& waiters = std::get<Waiting>(*st.promise_states.get_mut(id)).waiters;
  waiters.emplace_back(SelectWaiter{{sel, SelectArm{r(0), s(10)}}});
  waiters.emplace_back(SelectWaiter{{sel, SelectArm{r(1), s(20)}}});
  ASSERT_TRUE(st.resolve_promise(id, R(5)));
  ASSERT_EQ(st.ready.size(), 1u);
  EXPECT_EQ(st.ready[0].state, s(10));
  EXPECT_FALSE(st.ready[0].regs.slots()[1].has_value());
}

TEST(Settlement, WaiterRegisterOutsideItsFrameIsRefusedWithoutChange) {
  // Only a damaged snapshot can hold such a waiter; the settlement must not write past the
  // register file and must leave the promise waiting.
  RuntimeState st;
  auto id = st.promise_states.push_waiting();
  park_await(st, id, frame(1, 2), 5, 1);
  auto out = st.resolve_promise(id, R(1));
  ASSERT_FALSE(out);
  EXPECT_EQ(std::get<WaiterRegisterOutOfRangeError>(out.error()).register_id, r(5));
  EXPECT_TRUE(std::holds_alternative<Waiting>(*st.promise_states.get(id)));
  EXPECT_TRUE(st.ready.empty());
}

TEST(Settlement, RejectedPromiseKeepsItsExceptionThroughCopiesAndWakesEveryWaiter) {
  RuntimeState st;
  auto id = st.promise_states.push_waiting();
  park_await(st, id, frame(1), 0, 3);
  park_await(st, id, frame(2), 0, 4);
  ASSERT_TRUE(st.reject_promise(id, Exception{"ValueError", R(7)}));
  ASSERT_EQ(st.ready.size(), 2u);
  for (const Frame& f : st.ready) {
    ASSERT_TRUE(f.exception);
    EXPECT_EQ(*f.exception, (Exception{"ValueError", R(7)}));
  }

  // A copy of the state is deep: changing the copy's exception leaves the original's alone.
  RuntimeState copy = st;
  EXPECT_EQ(copy, st);
  auto& rejected = std::get<Rejected>(std::get<Settled>(*copy.promise_states.get_mut(id)).settled);
  rejected.exception->type_id = "KeyError";
  EXPECT_NE(copy, st);
  const auto& original = std::get<Rejected>(std::get<Settled>(*st.promise_states.get(id)).settled);
  EXPECT_EQ(original.exception.get().type_id, "ValueError");
}

// The promise table keeps only some entries once others are dropped: every id must keep
// addressing its own entry (or none, once dropped or never given) whatever was dropped around
// it, new promises must never take a given id, and copies must be equal and independent.
TEST(PromiseStates, EntriesKeepTheirIdsAcrossDrops) {
  struct Case {
    const char* name;
    std::size_t count;
    // Which ids are dropped.
    bool (*dropped)(std::uint64_t id, std::size_t count);
  };
  const Case cases[] = {
      {"nothing dropped", 1000, [](std::uint64_t, std::size_t) { return false; }},
      {"everything dropped", 1000, [](std::uint64_t, std::size_t) { return true; }},
      {"all but the first", 1000, [](std::uint64_t id, std::size_t) { return id != 0; }},
      {"all but the last", 1000, [](std::uint64_t id, std::size_t n) { return id + 1 != n; }},
      {"the first half", 1000, [](std::uint64_t id, std::size_t n) { return id < n / 2; }},
      {"the last half", 1000, [](std::uint64_t id, std::size_t n) { return id >= n / 2; }},
      {"every other", 1001, [](std::uint64_t id, std::size_t) { return id % 2 == 0; }},
      {"runs of 7 of every 10", 70000, [](std::uint64_t id, std::size_t) { return id % 10 < 7; }},
      {"one entry", 1, [](std::uint64_t, std::size_t) { return false; }},
      {"empty", 0, [](std::uint64_t, std::size_t) { return false; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PromiseStates ps;
    for (std::size_t i = 0; i < c.count; ++i) {
      ASSERT_EQ(ps.push_waiting(), p(i));
      *ps.get_mut(p(i)) = Settled{Resolved{R(static_cast<std::int64_t>(i))}};
    }
    const std::size_t dropped =
        ps.drop_if([&](std::uint64_t id, const PromiseState&) { return c.dropped(id, c.count); });
    std::size_t kept = 0;
    for (std::uint64_t id = 0; id < c.count + 3; ++id) {
      const PromiseState* state = ps.get(p(id));
      if (id >= c.count || c.dropped(id, c.count)) {
        EXPECT_EQ(state, nullptr) << id;
        EXPECT_EQ(ps.position(p(id)), ps.entries()) << id;
        continue;
      }
      ++kept;
      ASSERT_NE(state, nullptr) << id;
      EXPECT_EQ(std::get<Resolved>(std::get<Settled>(*state).settled).value,
                R(static_cast<std::int64_t>(id)));
      EXPECT_EQ(ps.ids()[ps.position(p(id))], id);
    }
    EXPECT_EQ(ps.entries(), kept);
    EXPECT_EQ(dropped + kept, c.count);
    EXPECT_EQ(ps.next_id(), p(c.count));
    EXPECT_TRUE(std::is_sorted(ps.ids().begin(), ps.ids().end()));

    // Given ids are never given again, whatever was dropped.
    const PromiseStateId fresh = ps.push_waiting();
    EXPECT_EQ(fresh, p(c.count));
    EXPECT_TRUE(std::holds_alternative<Waiting>(*ps.get(fresh)));

    PromiseStates copy = ps;
    EXPECT_EQ(copy, ps);
    *copy.get_mut(fresh) = Settled{Resolved{R(-1)}};
    EXPECT_NE(copy, ps);
    PromiseStates moved = std::move(copy);
    EXPECT_EQ(moved.next_id(), p(c.count + 1));
    EXPECT_EQ(copy.entries(), 0u);  // NOLINT(bugprone-use-after-move): a moved table is empty
    copy.push_waiting();
    EXPECT_EQ(copy.next_id(), p(1));
  }
}

// A settlement of a promise that was dropped is refused as one already settled (a completion
// delivered again after a restart), never as an unknown promise, and changes nothing; an id
// never given stays unknown.
TEST(PromiseStates, SettlingADroppedPromiseIsRefusedAsAlreadySettled) {
  RuntimeState st;
  const PromiseStateId first = st.promise_states.push_waiting();
  const PromiseStateId second = st.promise_states.push_waiting();
  ASSERT_TRUE(st.resolve_promise(first, R(1)));
  st.promise_states.drop_if(
      [&](std::uint64_t id, const PromiseState&) { return id == first.value; });
  const RuntimeState before = st;
  auto resolved = st.resolve_promise(first, R(2));
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error(),
            (SettlePromiseError<PromiseValue>{AlreadySettled<PromiseValue>{R(2)}}));
  auto rejected = st.reject_promise(first, Exception{"E", R(0)});
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(std::holds_alternative<AlreadySettled<Exception>>(rejected.error()));
  EXPECT_EQ(st, before);
  auto unknown = st.resolve_promise(p(2), R(3));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), (SettlePromiseError<PromiseValue>{PromiseStateNotFoundError{p(2)}}));
  EXPECT_EQ(st.waiting_promise_ids(), (std::vector<PromiseStateId>{second}));
}

// Every Waiting promise, by a walk of the whole table.
std::vector<PromiseStateId> scanned_waiting(const RuntimeState& st) {
  std::vector<PromiseStateId> ids;
  for (std::size_t k = 0; k < st.promise_states.entries(); ++k) {
    if (std::holds_alternative<Waiting>(st.promise_states.states()[k])) {
      ids.push_back(p(st.promise_states.ids()[k]));
    }
  }
  return ids;
}

// A long sequential run: each promise is settled before the next is made, and a listing of the
// waiting promises follows each step, as the driver lists them before every wait. The listing
// must keep to the promises that wait (the ids it keeps between listings do not grow with the
// run's history) and must name the same ids as a walk of the whole table, however a promise was
// settled (a resolution, a rejection, in place as a return to its caller settles it) or added
// (by a call, or appended to the table directly), and in copies and moved-from states.
TEST(PromiseStates, WaitingListingKeepsToWaitingPromisesOverALongRun) {
  enum class Settle { resolve, reject, in_place, appended_settled };
  RuntimeState st;
  // One promise waits across the whole run, as a sleep started first and awaited last would.
  const PromiseStateId long_lived = st.promise_states.push_waiting();
  std::size_t most_kept = 0;
  const std::size_t steps = 100000;
  for (std::size_t i = 0; i < steps; ++i) {
    const auto how = static_cast<Settle>(i % 4);
    if (how == Settle::appended_settled) {
      const PromiseStateId id = st.promise_states.append(Waiting{});
      *st.promise_states.get_mut(id) = Settled{Resolved{R(1)}};
      // Settled promises are dropped as a release drops them, every so often.
      if (i % 1000 == 999) {
        st.promise_states.drop_if([](std::uint64_t, const PromiseState& s) {
          return std::holds_alternative<Settled>(s);
        });
      }
    } else {
      const PromiseStateId id = st.promise_states.push_waiting();
      ASSERT_EQ(st.waiting_promise_ids(), (std::vector<PromiseStateId>{long_lived, id}));
      most_kept = std::max(most_kept, st.promise_states.kept_waiting_ids());
      if (how == Settle::resolve) {
        ASSERT_TRUE(st.resolve_promise(id, R(2)));
      } else if (how == Settle::reject) {
        ASSERT_TRUE(st.reject_promise(id, Exception{"E", R(0)}));
      } else {
        std::get<Resolved>(st.promise_states.get_mut(id)->emplace<Settled>().settled).value = R(3);
      }
    }
    ASSERT_EQ(st.waiting_promise_ids(), (std::vector<PromiseStateId>{long_lived}));
    most_kept = std::max(most_kept, st.promise_states.kept_waiting_ids());
  }
  EXPECT_EQ(most_kept, 2u);

  // Appended directly as Waiting: found by the next listing.
  const PromiseStateId appended = st.promise_states.append(Waiting{});
  EXPECT_EQ(st.waiting_promise_ids(), (std::vector<PromiseStateId>{long_lived, appended}));
  RuntimeState copy = st;
  EXPECT_EQ(copy, st);
  ASSERT_TRUE(copy.resolve_promise(long_lived, R(4)));
  EXPECT_EQ(copy.waiting_promise_ids(), (std::vector<PromiseStateId>{appended}));
  EXPECT_EQ(st.waiting_promise_ids(), scanned_waiting(st));
  RuntimeState moved = std::move(copy);
  EXPECT_EQ(moved.waiting_promise_ids(), (std::vector<PromiseStateId>{appended}));
  // NOLINTNEXTLINE(bugprone-use-after-move): a moved-from table is empty and listed anew
  copy.promise_states.push_waiting();
  EXPECT_EQ(copy.waiting_promise_ids(), (std::vector<PromiseStateId>{p(0)}));

  // A table built from its entries, as a snapshot is decoded, is listed from the first entry.
  std::vector<PromiseState> entries;
  for (std::size_t i = 0; i < 40; ++i) {
    if (i % 7 == 0) {
      entries.emplace_back(Waiting{});
    } else {
      entries.emplace_back(Settled{Resolved{R(0)}});
    }
  }
  RuntimeState decoded;
  decoded.promise_states = PromiseStates{std::move(entries)};
  EXPECT_EQ(decoded.waiting_promise_ids(), scanned_waiting(decoded));
  EXPECT_EQ(decoded.waiting_promise_ids().size(), 6u);
}

// The ready queue keeps its elements in a ring that wraps around and doubles: every script of
// pushes at both ends and pops at the front, across wrap-arounds and growth while wrapped, must
// leave the same elements in the same order as a std::deque given the same script, and copies
// and moves must keep them.
TEST(RingQueue, KeepsOrderAcrossWrapAndGrowth) {
  struct Case {
    std::string what;
    // 'b': push at the back, 'f': push at the front, 'p': pop the front; a digit repeats the
    // next operation that many times ten.
    std::string script;
  };
  const Case cases[] = {
      {"empty", ""},
      {"back only, past the first ring", "3b"},
      {"front only, past the first ring", "3f"},
      {"wrapped by pops, then grown while wrapped", "1b8p1b1b"},
      {"front pushes wrap below the start, then grown", "bbb1fpp2b"},
      {"emptied, then reused", "2b2p1f1b"},
      {"alternating, the queue as it serves calls", "5bpbp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RingQueue<Frame> q;
    std::deque<std::uint64_t> model;
    std::uint64_t next = 0;
    std::size_t times = 1;
    for (char op : c.script) {
      if (op >= '1' && op <= '9') {
        times = static_cast<std::size_t>(op - '0') * 10;
        continue;
      }
      for (std::size_t k = 0; k < times; ++k) {
        if (op == 'b') {
          Frame& pushed = q.emplace_back(frame(next));
          EXPECT_EQ(pushed.func.value, next);
          model.push_back(next++);
        } else if (op == 'f') {
          q.push_front(frame(next));
          model.push_front(next++);
        } else if (!model.empty()) {
          EXPECT_EQ(q.front().func.value, model.front());
          q.pop_front();
          model.pop_front();
        }
      }
      times = 1;
    }
    ASSERT_EQ(q.size(), model.size());
    EXPECT_EQ(q.empty(), model.empty());
    std::vector<std::uint64_t> got;
    for (const Frame& f : q) got.push_back(f.func.value);
    EXPECT_EQ(got, std::vector<std::uint64_t>(model.begin(), model.end()));
    for (std::size_t i = 0; i < model.size(); ++i) EXPECT_EQ(q[i].func.value, model[i]);
    if (!model.empty()) {
      EXPECT_EQ(q.back().func.value, model.back());
    }

    RingQueue<Frame> copy = q;
    EXPECT_EQ(copy, q);
    copy.push_back(frame(next));
    EXPECT_NE(copy, q);
    RingQueue<Frame> moved = std::move(copy);
    EXPECT_EQ(moved.size(), model.size() + 1);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved queue is empty
    copy.push_back(frame(1));
    EXPECT_EQ(copy.size(), 1u);
  }
}

// A frame's pending exception is held through a pointer; it must read, compare and copy as the
// optional exception it stands for.
TEST(Frame, PendingExceptionReadsAsAnOptionalAndCopiesDeeply) {
  Frame f = frame(1);
  EXPECT_FALSE(f.exception);
  EXPECT_EQ(f, frame(1));
  f.exception = Exception{"ValueError", R(1)};
  ASSERT_TRUE(f.exception.has_value());
  EXPECT_NE(f, frame(1));

  Frame copy = f;
  EXPECT_EQ(copy, f);
  copy.exception->type_id = "KeyError";
  EXPECT_NE(copy, f);
  EXPECT_EQ(f.exception->type_id, "ValueError");

  copy = f;
  EXPECT_EQ(copy, f);
  Frame moved = std::move(copy);
  EXPECT_EQ(moved, f);

  f.exception = std::optional<Exception>();
  EXPECT_FALSE(f.exception);
  f.exception = std::optional<Exception>(Exception{"TypeError", R(2)});
  EXPECT_EQ(*f.exception, (Exception{"TypeError", R(2)}));
  f.exception.reset();
  EXPECT_EQ(f, frame(1));
}

TEST(Registers, NewForFnCallAndBounds) {
  auto three = Registers::new_for_fn_call(3, {R(1)});
  ASSERT_TRUE(three);
  EXPECT_EQ(three->size(), 3u);
  EXPECT_FALSE(three->slots()[1].has_value());
  auto longer = Registers::new_for_fn_call(2, {R(1), R(2), R(3)});
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->size(), 3u);

  Registers regs = *three;
  EXPECT_FALSE(regs.set(r(3), R(9)));
  EXPECT_EQ(regs.get(r(3)), nullptr);
  EXPECT_TRUE(regs.set(r(2), R(9)));

  EXPECT_TRUE(Registers::new_for_fn_call(max_registers, {}));
  auto too_many = Registers::new_for_fn_call(max_registers + 1, {});
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(),
            "a frame of 1048577 registers exceeds the limit of 1048576 registers");
  EXPECT_FALSE(Registers::new_for_fn_call(UINT64_MAX, {}));
}

TEST(ExceptionHandlers, TakeMatchingAndPop) {
  using H = ExceptionHandler;
  const ExceptionHandlers::Block a{H{s(1), {"TypeError"}, std::nullopt}};
  const ExceptionHandlers::Block b{H{s(2), {}, std::nullopt}};
  {
    ExceptionHandlers hs({a, b});
    auto h = hs.take_matching("TypeError");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->handler_state, s(2));
    EXPECT_EQ(hs.blocks().size(), 1u);
  }
  {
    ExceptionHandlers hs({a});
    EXPECT_FALSE(hs.take_matching("ValueError"));
    EXPECT_EQ(hs.blocks().size(), 1u);
    EXPECT_TRUE(hs.take_matching("TypeError"));
    EXPECT_TRUE(hs.blocks().empty());
  }
  {
    // A "ValueError" raised inside [outer: ValueError], [inner: KeyError] is caught outside and
    // both blocks are gone.
    ExceptionHandlers hs(
        {{H{s(1), {"ValueError"}, std::nullopt}}, {H{s(2), {"KeyError"}, std::nullopt}}});
    auto h = hs.take_matching("ValueError");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->handler_state, s(1));
    EXPECT_TRUE(hs.blocks().empty());
  }
  ExceptionHandlers hs({a, b});
  EXPECT_TRUE(hs.pop(0));
  EXPECT_FALSE(hs.pop(3));
  EXPECT_EQ(hs.blocks().size(), 2u);
  EXPECT_TRUE(hs.pop(2));
}

struct Raisable {
  IntermediateException into_intermediate_exception() const { return {"TypeError", "msg"}; }
};

TEST(Frame, RaiseTypedExceptionKeepsTheFirst) {
  Frame f = frame(0);
  f.raise_typed_exception(Raisable{});
  ASSERT_TRUE(f.exception);
  EXPECT_EQ(f.exception->type_id, "TypeError");
  EXPECT_EQ(f.exception->details, PromiseValue(ReadyValue::from_string("msg")));
  f.exception->type_id = "First";
  f.raise_typed_exception(Raisable{});
  EXPECT_EQ(f.exception->type_id, "First");
}

ReadyValue nested(std::size_t depth) {
  ReadyValue v = I(1);
  for (std::size_t i = 0; i < depth; ++i) {
    if (i % 3 == 0) {
      v = ReadyValue::from_list({PromiseValue(std::move(v))});
    } else if (i % 3 == 1) {
      vm_value::Dict d;
      d.insert_or_assign("k", PromiseValue(std::move(v)));
      v = ReadyValue::from_dict(std::move(d));
    } else {
      v = ReadyValue::from_exception(Exception{"E", PromiseValue(std::move(v))});
    }
  }
  return v;
}

TEST(ValueDepth, CountsContainersAndStopsEarly) {
  EXPECT_EQ(value_depth(I(1)), 0u);
  EXPECT_EQ(value_depth(PromiseValue::pending(p(3))), 0u);
  EXPECT_EQ(value_depth(nested(3)), 3u);
  EXPECT_EQ(value_depth(nested(max_value_depth)), max_value_depth);
  EXPECT_FALSE(exceeds_max_depth(nested(max_value_depth)));
  EXPECT_TRUE(exceeds_max_depth(nested(max_value_depth + 1)));
  // The count stops one level past the limit.
  EXPECT_EQ(value_depth(nested(50), 10), 11u);
}

// Copy, compare and destroy the deepest allowed value on a thread with a 256 KiB stack, well
// below what a VM thread is given.
TEST(ValueDepth, DeepestAllowedValueFitsASmallStack) {
#if defined(__SANITIZE_ADDRESS__)
  const std::size_t stack = 4 << 20;  // sanitizer frames are several times larger
#else
  const std::size_t stack = 256 << 10;
#endif
  bool equal = false;
  std::size_t depth = 0;
  auto thread = task_kit::Thread::spawn({"deep value", stack}, [&] {
    ReadyValue v = nested(max_value_depth);
    ReadyValue copy = v;
    equal = copy == v;
    depth = value_depth(copy);
  });
  ASSERT_TRUE(thread);
  thread->join();
  EXPECT_TRUE(equal);
  EXPECT_EQ(depth, max_value_depth);
}

}  // namespace
}  // namespace trelvon::vm_runtime_core
