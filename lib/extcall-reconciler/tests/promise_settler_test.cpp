/*
 * Drives the settler against in-memory registries, with the test playing both pollers: it delivers
 * items, collects the demand the settler registered and reads the acknowledgements from queues.
 * Cases with buffered items call the settler directly, while the waiting cases run it on a second
 * thread and use the poller's notification to learn that demand has been registered. The order in
 * which the sources are examined is random, so the checks are written to hold for either order.
 */
#include <trelvon/extcall_reconciler/promise_settler.hpp>
#include <trelvon/task_kit/thread.hpp>

#include <gtest/gtest.h>

#include <optional>

namespace trelvon::extcall_reconciler {
namespace {

using action_completions_reconciler::BufferedCompletion;
using action_runtime_core::ActionCallLossError;
using action_runtime_core::ActionCallOutcome;
using action_runtime_core::ActionCallStage;
using backend_postgres::CompletionKey;
using backend_postgres::SleepKey;
using vm_value::ReadyValue;
using Ids = std::vector<std::uint64_t>;

// Declaration order matters, since members are initialised in it: the registries take the sending
// ends of the queues, and the settler subscribes through the registries. The receiving ends stay
// here for the tests to read.
struct Sources {
  task_kit::QueuePair<CompletionKey> action_acks = task_kit::unbounded_queue<CompletionKey>();
  task_kit::QueuePair<SleepKey> sleep_acks = task_kit::unbounded_queue<SleepKey>();
  promise_settlement_demand_registry::RegistryHandles<BufferedCompletion, CompletionKey> action =
      promise_settlement_demand_registry::state<BufferedCompletion, CompletionKey>(action_acks.tx);
  promise_settlement_demand_registry::RegistryHandles<std::uint64_t, SleepKey> sleep =
      promise_settlement_demand_registry::state<std::uint64_t, SleepKey>(sleep_acks.tx);
  ids::InstanceId vm = ids::InstanceId::new_uuid_v4();
  PromiseSettler settler{action.registrar.subscribe(vm), sleep.registrar.subscribe(vm)};
};

TEST(PromiseSettler, EachOutcomeBecomesItsSettlement) {
  struct Case {
    std::string name;
    action_completions_reconciler::ActionCallResult outcome;
    std::variant<ReadyValue, Exception> expected;
  };
  const std::vector<Case> cases{
      {"value", {ActionCallOutcome<ReadyValue>{ReadyValue::from_int(3)}}, ReadyValue::from_int(3)},
      {"exception",
       {ActionCallOutcome<ReadyValue>{Exception{"KeyError", ReadyValue::from_string("k")}}},
       Exception{"KeyError", ReadyValue::from_string("k")}},
      {"lost",
       {ActionCallLossError{ActionCallStage::Unknown}},
       Exception{"ActionExecutionLost", ReadyValue::none()}},
      {"not started",
       {ActionCallLossError{ActionCallStage::NotStarted}},
       Exception{"ActionExecutionNotStarted", ReadyValue::none()}},
  };
  // The outcome is copied into the call, as settlement_of takes it by value and moves from its own
  // copy.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(settlement_of(c.outcome), c.expected);
  }
}

TEST(PromiseSettler, ReturnsOneSourceAtATimeAndKeepsTheOtherBuffered) {
  Sources s;
  s.action.driver.deliver(
      s.vm, BufferedCompletion{{ActionCallOutcome<ReadyValue>{ReadyValue::from_int(1)}}, 1});
  // Both items are buffered before the first call, so neither call has to wait, and each must
  // return one item even though both ids are asked for.
  s.sleep.driver.deliver(s.vm, 2);
  const Ids waiting{1, 2};
  auto first = s.settler.get_promise_settlements(waiting, task_kit::CancellationToken{});
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 1u);
  auto second = s.settler.get_promise_settlements(waiting, task_kit::CancellationToken{});
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->size(), 1u);
  // Either source may come first, so the ids are compared as a set.
  std::set<std::uint64_t> ids{(*first)[0].promise_state_id, (*second)[0].promise_state_id};
  EXPECT_EQ(ids, (std::set<std::uint64_t>{1, 2}));
  for (auto* list : {&*first, &*second}) {
    PromiseSettlement& got = (*list)[0];
    if (got.promise_state_id == 2) {
      EXPECT_EQ(got.settlement, (std::variant<ReadyValue, Exception>{ReadyValue::none()}));
    }
    // Acknowledging puts the instance and promise id on the queue of the source that settled it:
    // promise 1 must turn up among the action keys and promise 2 among the sleep keys.
    acknowledge(std::move(got.ack));
  }
  EXPECT_EQ(s.action_acks.rx.try_recv().value(), (CompletionKey{s.vm, 1}));
  EXPECT_EQ(s.sleep_acks.rx.try_recv().value(), (SleepKey{s.vm, 2}));
}

TEST(PromiseSettler, AWaitingVmIsWokenByEitherSourceAndBothPollersSeeTheDemand) {
  Sources s;
  std::optional<tl::expected<std::vector<PromiseSettlement>, GetPromiseSettlementsError>> got;
  // Nothing is buffered yet, so the call registers its demand and blocks; it needs its own thread
  // while the test acts as the poller.
  auto t = task_kit::Thread::spawn({"vm"}, [&] {
    got = s.settler.get_promise_settlements(Ids{4, 5}, task_kit::CancellationToken{});
  });
  ASSERT_TRUE(t.has_value());
  // Waiting for the signal first keeps collect_demand from running before the settler has asked
  // for anything. The limit of ten seconds turns a missing signal into a failure rather than a
  // hang.
  ASSERT_TRUE(
      s.action.driver.poller_notify().wait(task_kit::Deadline::after(std::chrono::seconds(10))));
  ASSERT_TRUE(
      s.sleep.driver.poller_notify().wait(task_kit::Deadline::after(std::chrono::seconds(10))));
  EXPECT_EQ(s.action.driver.collect_demand()->size(), 2u);
  // Also 2, because the overload without maybe_sleeping passes every waiting id to both sources.
  EXPECT_EQ(s.sleep.driver.collect_demand()->size(), 2u);
  s.sleep.driver.deliver(s.vm, 5);
  // The join comes before got is read: the other thread writes it without a lock.
  t->join();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((**got)[0].promise_state_id, 5u);
}

// Only the ids that may be sleeps are demanded from the sleeps poller; the completions are
// asked for every waiting id. With none that may be a sleep, the sleeps poller is neither
// signalled nor given demand, and a completion still wakes the VM.
TEST(PromiseSettler, OnlyIdsThatMayBeSleepsAreDemandedFromTheSleepsPoller) {
  struct Case {
    std::string name;
    Ids maybe_sleeping;
    std::size_t sleep_demand;
  };
  const std::vector<Case> cases{{"no sleep among them", {}, 0}, {"one may be a sleep", {5}, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sources s;
    std::optional<tl::expected<std::vector<PromiseSettlement>, GetPromiseSettlementsError>> got;
    auto t = task_kit::Thread::spawn({"vm"}, [&] {
      got = s.settler.get_promise_settlements(Ids{4, 5}, c.maybe_sleeping,
                                              task_kit::CancellationToken{});
    });
    ASSERT_TRUE(t.has_value());
    ASSERT_TRUE(
        s.action.driver.poller_notify().wait(task_kit::Deadline::after(std::chrono::seconds(10))));
    EXPECT_EQ(s.action.driver.collect_demand()->size(), 2u);
    // Promise 4 is in neither case's maybe_sleeping list, so its settlement can only come from the
    // action side.
    s.action.driver.deliver(
        s.vm, BufferedCompletion{{ActionCallOutcome<ReadyValue>{ReadyValue::from_int(8)}}, 4});
    t->join();
    ASSERT_TRUE(got->has_value());
    ASSERT_EQ((*got)->size(), 1u);
    EXPECT_EQ((**got)[0].promise_state_id, 4u);
    // Both sources were examined before the VM waited: the sleeps poller saw what it was asked.
    EXPECT_EQ(s.sleep.driver.poller_notify().try_take(), c.sleep_demand != 0);
    auto demand = s.sleep.driver.collect_demand();
    // With nothing asked of the sleeps source there may be no demand object at all, which counts
    // as 0.
    EXPECT_EQ(demand ? demand->size() : 0u, c.sleep_demand);
  }
}

TEST(PromiseSettler, AGonePollerOrACancelledTokenEndsTheCall) {
  Sources s;
  task_kit::CancellationToken stop;
  // Cancelled before the call, which still examines both sources once, finds them empty and only
  // then reports the cancel.
  stop.cancel();
  auto cancelled = s.settler.get_promise_settlements(Ids{1}, stop);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), GetPromiseSettlementsError::cancelled);
  { auto gone = std::move(s.sleep.driver); }
  // The sleep driver was moved into a block and destroyed there, while the action driver is alive
  // with nothing buffered. Whichever source is examined first, the call therefore ends with the
  // sleep error. It also shows that the settler can be used again after a cancelled call.
  auto r = s.settler.get_promise_settlements(Ids{1}, task_kit::CancellationToken{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(message(r.error()), "polling sleep settlements: the settlements poller is gone");
  EXPECT_EQ(debug(r.error()), "PollSleepSettlements(PollerGone)");
}

}  // namespace
}  // namespace trelvon::extcall_reconciler
