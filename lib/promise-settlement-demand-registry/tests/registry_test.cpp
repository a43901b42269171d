/*
 * These tests cover the registry that connects VMs waiting for settlements with the poller that
 * looks them up. A VM subscribes through the registrar and states the ids it waits for with
 * `examine` or `wait`; the driver reports them as demand, and delivered items are buffered per VM
 * until a matching examination takes them. Two notifications link the sides: one wakes the poller
 * when there is something to look up, the other wakes the VM on delivery or closing. The tests
 * also pin down how each side ends, and the last one runs both sides concurrently.
 */
#include "test_key.hpp"

#include <trelvon/promise_settlement_demand_registry/registry.hpp>
#include <trelvon/task_kit/thread.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace trelvon::promise_settlement_demand_registry {
namespace {

using ids::InstanceId;
using testing::Item;
using testing::Key;
using Ids = std::vector<std::uint64_t>;

// The queue must be declared before `reg`, whose initializer uses `queue.tx`. Keeping the pair
// here also keeps the receiving end alive for the whole test.
struct Fixture {
  Fixture() : queue(task_kit::unbounded_queue<Key>()) {}
  task_kit::QueuePair<Key> queue;
  RegistryHandles<Item, Key> reg = state<Item, Key>(queue.tx);
};

// Takes a copy and sorts it, so that comparisons do not depend on the order in which demand is
// collected.
std::vector<Key> sorted(std::vector<Key> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(Registry, DemandIsCollectedUntilDeliveredAndTheBufferedItemIsHandedOut) {
  Fixture f;
  const InstanceId vm = InstanceId::new_uuid_v4();
  auto handle = f.reg.registrar.subscribe(vm);
  // A subscription alone demands nothing; it takes an examination with ids to open demand.
  EXPECT_FALSE(f.reg.driver.collect_demand().has_value());

  const Ids waiting{1, 2};
  // The result has two layers: the outer one tells whether the examination worked, the inner one
  // is empty when no buffered item matches.
  auto first = handle.examine(waiting);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());
  // `try_take` consumes the signal, so later checks of the same notification see only what
  // happened after this line.
  EXPECT_TRUE(f.reg.driver.poller_notify().try_take()) << "a VM without a match signals";
  EXPECT_EQ(sorted(*f.reg.driver.collect_demand()), sorted({Key{vm, 1}, Key{vm, 2}}));

  f.reg.driver.deliver(vm, Item{2, "two"});
  f.reg.driver.deliver(vm, Item{2, "again"});  // the same promise twice: buffered once
  // Id 2 is still waited for, but its item is already buffered, so only id 1 is left to look up.
  EXPECT_EQ(*f.reg.driver.collect_demand(), (std::vector<Key>{Key{vm, 1}}));
  EXPECT_TRUE(handle.entry_notify().try_take());

  // Returns without blocking because item 2 is buffered, and one match is enough: id 1 stays
  // undelivered.
  auto taken = handle.wait(waiting, task_kit::CancellationToken{});
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, (std::vector<Item>{Item{2, "two"}}));
  EXPECT_FALSE(f.reg.driver.poller_notify().try_take()) << "a buffered match does not signal";
  EXPECT_FALSE(f.reg.driver.collect_demand().has_value()) << "the hand-over ends the demand";

  // The waker given out signals the same poller and asks for a full pass, once; it may be
  // called after the driver itself is gone.
  auto wake = f.reg.driver.full_waker();
  EXPECT_FALSE(f.reg.driver.take_full_request());
  wake();
  EXPECT_TRUE(f.reg.driver.poller_notify().try_take());
  EXPECT_TRUE(f.reg.driver.take_full_request());
  EXPECT_FALSE(f.reg.driver.take_full_request());
  { auto gone = std::move(f.reg.driver); }
  // The call only has to be harmless here, as there is no driver left to observe a signal.
  wake();
}

// A collection of fresh demand takes the keys of VMs whose wait changed since a collection last
// took it; the others only tell that demand exists (an empty list, not nothing). A full
// collection takes every open key and leaves nothing fresh.
TEST(Registry, FreshDemandIsWhatNoCollectionTookYet) {
  Fixture f;
  using promise_settlement_demand_registry::Demand;
  const InstanceId a = InstanceId::new_uuid_v4();
  const InstanceId b = InstanceId::new_uuid_v4();
  auto ha = f.reg.registrar.subscribe(a);
  auto hb = f.reg.registrar.subscribe(b);
  EXPECT_FALSE(f.reg.driver.collect_demand(Demand::fresh).has_value());

  ASSERT_TRUE(ha.examine(Ids{1, 2}).has_value());
  EXPECT_EQ(sorted(*f.reg.driver.collect_demand(Demand::fresh)), sorted({Key{a, 1}, Key{a, 2}}));
  // An empty list and no value mean different things: the list says that demand exists but none of
  // it is new.
  EXPECT_EQ(*f.reg.driver.collect_demand(Demand::fresh), std::vector<Key>{})
      << "taken already; the demand is still there";
  ASSERT_TRUE(ha.examine(Ids{1, 2}).has_value());
  EXPECT_EQ(*f.reg.driver.collect_demand(Demand::fresh), std::vector<Key>{})
      << "the same wait examined again is not new";

  ASSERT_TRUE(hb.examine(Ids{5}).has_value());
  // Narrowing the wait from {1, 2} to {2} counts as a change, so key 2 is fresh again although an
  // earlier collection took it, and key 1 is no longer demanded.
  ASSERT_TRUE(ha.examine(Ids{2}).has_value());
  EXPECT_EQ(sorted(*f.reg.driver.collect_demand(Demand::fresh)), sorted({Key{a, 2}, Key{b, 5}}));

  // Id 6 replaces id 5 before the full collection, which therefore reports b's current wait only.
  // It also clears the freshness of b, as the next line checks.
  ASSERT_TRUE(hb.examine(Ids{6}).has_value());
  EXPECT_EQ(sorted(*f.reg.driver.collect_demand(Demand::all)), sorted({Key{a, 2}, Key{b, 6}}));
  EXPECT_EQ(*f.reg.driver.collect_demand(Demand::fresh), std::vector<Key>{});
}

// An examination of no ids ends the VM's earlier demand and has nothing to ask the poller, so
// it does not signal it; a later examination with ids does.
TEST(Registry, AnEmptyExaminationEndsTheDemandWithoutSignallingThePoller) {
  Fixture f;
  const InstanceId vm = InstanceId::new_uuid_v4();
  auto handle = f.reg.registrar.subscribe(vm);
  // Opens demand and consumes its signal first, so that the checks after the empty examination
  // cannot be satisfied or spoiled by this one.
  ASSERT_TRUE(handle.examine(Ids{7}).has_value());
  EXPECT_TRUE(f.reg.driver.poller_notify().try_take());

  auto none = handle.examine(Ids{});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(f.reg.driver.poller_notify().try_take());
  EXPECT_FALSE(f.reg.driver.collect_demand().has_value());

  ASSERT_TRUE(handle.examine(Ids{8}).has_value());
  EXPECT_TRUE(f.reg.driver.poller_notify().try_take());
  EXPECT_EQ(*f.reg.driver.collect_demand(), (std::vector<Key>{Key{vm, 8}}));
}

// Ids delivered here (calls the VM dispatched itself, whose items the writer hands over as it
// records them) stay in the demand for full passes but neither signal the poller nor make the
// demand fresh; a wait that also holds another id does both, as before. A delivery still wakes
// the VM and is taken.
TEST(Registry, IdsDeliveredHereAreLeftToFullPassesAndTheDeliverer) {
  Fixture f;
  using promise_settlement_demand_registry::Demand;
  const InstanceId vm = InstanceId::new_uuid_v4();
  auto handle = f.reg.registrar.subscribe(vm);

  // One step of a sequence run on a single subscription. The order of the rows matters, because
  // whether a wait is new depends on the row before it.
  struct Row {
    const char* name;
    Ids waiting;
    Ids delivered_here;
    bool signals;
    std::vector<Key> fresh;
  };
  const Row rows[] = {
      {"every id delivered here", {1, 2}, {1, 2}, false, {}},
      {"the same wait again", {1, 2}, {1, 2}, false, {}},
      {"one id looked up", {1, 2, 3}, {1, 2}, true, {Key{vm, 1}, Key{vm, 2}, Key{vm, 3}}},
      {"none delivered here", {4}, {}, true, {Key{vm, 4}}},
      {"a new id delivered here beside one looked up", {4, 5}, {5}, true, {Key{vm, 4}, Key{vm, 5}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // In the third row id 3 is the only one to look up, yet ids 1 and 2 become fresh with it:
    // freshness belongs to the VM's whole wait, not to single ids.
    auto examined = handle.examine(row.waiting, row.delivered_here);
    ASSERT_TRUE(examined.has_value());
    EXPECT_FALSE(examined->has_value());
    EXPECT_EQ(f.reg.driver.poller_notify().try_take(), row.signals);
    // Collecting after every row clears the freshness, so a row's expected keys come from its own
    // examination. A row of ids delivered here yields an empty list, not nothing.
    auto fresh = f.reg.driver.collect_demand(Demand::fresh);
    ASSERT_TRUE(fresh.has_value()) << "the ids are still demanded";
    EXPECT_EQ(sorted(*fresh), sorted(row.fresh));
  }
  EXPECT_EQ(sorted(*f.reg.driver.collect_demand(Demand::all)), sorted({Key{vm, 4}, Key{vm, 5}}))
      << "a full pass looks up every waited id";

  const Ids own{7};
  // The id is passed both as waited for and as delivered here, so neither this examination nor the
  // later hand-over may signal the poller, which the last check confirms.
  auto first = handle.examine(own, own);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());
  auto deliver = f.reg.driver.deliverer();
  deliver(vm, Item{7, "seven"});
  auto taken = handle.wait(own, task_kit::CancellationToken{});
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, (std::vector<Item>{Item{7, "seven"}}));
  EXPECT_FALSE(f.reg.driver.poller_notify().try_take());
}

// The deliverer given out (to the completions writer) buffers like `deliver`: the waiting VM is
// woken, and the delivered key is no longer demanded from the poller.
TEST(Registry, DelivererGivenOutHandsItemsToTheWaitingVm) {
  Fixture f;
  const InstanceId vm = InstanceId::new_uuid_v4();
  auto handle = f.reg.registrar.subscribe(vm);
  auto deliver = f.reg.driver.deliverer();
  auto first = handle.examine(Ids{1, 2});
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());
  deliver(vm, Item{1, "one"});
  deliver(InstanceId::new_uuid_v4(), Item{1, "nobody's"});  // not subscribed: dropped
  EXPECT_TRUE(handle.entry_notify().try_take());
  // Only id 2 remains: id 1 is buffered for this VM, and the item for the unknown VM left no
  // trace.
  EXPECT_EQ(*f.reg.driver.collect_demand(), (std::vector<Key>{Key{vm, 2}}));
  auto taken = handle.wait(Ids{1, 2}, task_kit::CancellationToken{});
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, (std::vector<Item>{Item{1, "one"}}));
}

TEST(Registry, ItemsNotWaitedForStayBufferedAndOnlyWaitedOnesAreTaken) {
  Fixture f;
  const InstanceId vm = InstanceId::new_uuid_v4();
  auto handle = f.reg.registrar.subscribe(vm);
  // Items are buffered for a subscribed VM even before it has asked for them.
  for (std::uint64_t p : {1, 2, 3, 4}) f.reg.driver.deliver(vm, Item{p, ""});
  // Id 9 has no item and is simply absent from the result. Items 1 and 3 leave the buffer while 2
  // and 4 stay.
  auto taken = handle.examine(Ids{3, 1, 9});
  ASSERT_TRUE(taken.has_value() && taken->has_value());
  std::vector<std::uint64_t> got;
  for (const Item& i : **taken) got.push_back(i.promise_state_id);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Ids{1, 3}));
  // Succeeds only if the previous examination left the items it was not asked for in place.
  auto rest = handle.examine(Ids{2, 4});
  ASSERT_TRUE(rest.has_value() && rest->has_value());
  EXPECT_EQ((*rest)->size(), 2u);
}

TEST(Registry, DeliveryToAnUnknownOrUnsubscribedVmHasNoEffect) {
  Fixture f;
  const InstanceId vm = InstanceId::new_uuid_v4();
  // Nothing is kept for a VM without a subscription, so the examination below finds no item 1 even
  // though the ids match.
  f.reg.driver.deliver(vm, Item{1, ""});
  {
    auto handle = f.reg.registrar.subscribe(vm);
    // Opens demand for id 1, which gives the handle's destructor something to remove at the end of
    // this scope.
    auto r = handle.examine(Ids{1});
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
  }
  EXPECT_FALSE(f.reg.driver.collect_demand().has_value()) << "unsubscribed on drop";
  f.reg.driver.deliver(vm, Item{1, ""});
}

TEST(Registry, ANewerSubscriptionReplacesTheOlderAndSurvivesItsDrop) {
  Fixture f;
  const InstanceId vm = InstanceId::new_uuid_v4();
  // Held in an `optional` so that the test can drop the older handle while the newer one is alive.
  std::optional<SettlementsHandle<Item, Key>> older(f.reg.registrar.subscribe(vm));
  f.reg.driver.deliver(vm, Item{5, "old"});
  auto newer = f.reg.registrar.subscribe(vm);
  // Both handles belong to the same VM, so dropping the older one must not remove the entry that
  // now serves the newer one. The delivery of item 6 would be lost otherwise.
  older.reset();
  f.reg.driver.deliver(vm, Item{6, "new"});
  auto r = newer.examine(Ids{5, 6});
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ(**r, (std::vector<Item>{Item{6, "new"}})) << "the older buffer was discarded";
}

TEST(Registry, AfterThePollerIsGoneBufferedItemsAreStillHandedOutThenPollerGone) {
  Fixture f;
  const InstanceId vm = InstanceId::new_uuid_v4();
  auto handle = f.reg.registrar.subscribe(vm);
  f.reg.driver.deliver(vm, Item{1, ""});
  { auto gone = std::move(f.reg.driver); }
  EXPECT_TRUE(handle.entry_notify().try_take()) << "closing wakes every VM";
  // Buffered items take precedence over the closed state: this wait still gets item 1, and only
  // the next one, with nothing buffered for it, reports that the poller is gone.
  auto r = handle.wait(Ids{1}, task_kit::CancellationToken{});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 1u);
  auto gone = handle.wait(Ids{2}, task_kit::CancellationToken{});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), WaitError::poller_gone);
  EXPECT_EQ(wait_error_message(gone.error()), "the settlements poller is gone");
}

TEST(Registry, AWaitBlockedWhenThePollerGoesEndsWithPollerGone) {
  Fixture f;
  auto handle = f.reg.registrar.subscribe(InstanceId::new_uuid_v4());
  std::atomic<bool> ended = false;
  // Written by the waiter thread and read only after the join, so it needs no lock.
  tl::expected<std::vector<Item>, WaitError> result;
  auto t = task_kit::Thread::spawn({"waiter"}, [&] {
    result = handle.wait(Ids{1}, task_kit::CancellationToken{});
    ended = true;
  });
  ASSERT_TRUE(t.has_value());
  // The signal shows that the waiter has registered its demand, so the driver is dropped while
  // that wait is under way and not before it began.
  ASSERT_TRUE(
      f.reg.driver.poller_notify().wait(task_kit::Deadline::after(std::chrono::seconds(10))));
  { auto gone = std::move(f.reg.driver); }
  t->join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), WaitError::poller_gone);
}

TEST(Registry, CancellingAWaitKeepsTheDemandOpen) {
  Fixture f;
  const InstanceId vm = InstanceId::new_uuid_v4();
  auto handle = f.reg.registrar.subscribe(vm);
  task_kit::CancellationToken stop;
  // Cancelled before the wait starts, which shows that `wait` records its demand even when it ends
  // at once with `cancelled`.
  stop.cancel();
  auto r = handle.wait(Ids{7}, stop);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), WaitError::cancelled);
  EXPECT_EQ(*f.reg.driver.collect_demand(), (std::vector<Key>{Key{vm, 7}}));
}

TEST(Registry, TheClosingTokenIsCancelledWhenTheLastRegistrarAndSubscriptionAreGone) {
  auto queue = task_kit::unbounded_queue<Key>();
  auto reg = state<Item, Key>(queue.tx);
  const task_kit::CancellationToken closing = reg.driver.closing();
  // The registrar and the handle are put in `optional`s so that they can be destroyed one at a
  // time, in a chosen order.
  std::optional<DemandRegistrar<Item, Key>> registrar(std::move(reg.registrar));
  std::optional<SettlementsHandle<Item, Key>> handle(
      registrar->subscribe(InstanceId::new_uuid_v4()));
  registrar.reset();
  // The remaining subscription alone keeps the registry open.
  EXPECT_FALSE(closing.is_cancelled());
  handle.reset();
  EXPECT_TRUE(closing.is_cancelled());
}

TEST(Registry, AnAckQueuesItsKeyAndIsDroppedSilentlyAfterTheAckerEnded) {
  auto queue = task_kit::unbounded_queue<Key>();
  auto reg = state<Item, Key>(queue.tx);
  const InstanceId vm = InstanceId::new_uuid_v4();
  auto handle = reg.registrar.subscribe(vm);
  // The caller passes only the promise id; the handle supplies its VM, which is why the queued key
  // is {vm, 4}.
  handle.ack(4).acknowledge_promise_settlement();
  auto got = queue.rx.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Key{vm, 4}));
  { auto rx = std::move(queue.rx); }
  // The receiver is gone by now, so the key has nowhere to go; the call must still return
  // normally.
  handle.ack(5).acknowledge_promise_settlement();
}

// Many VMs wait repeatedly while one poller thread delivers what is demanded: every wait must
// end with its item (a lost wake-up shows as a hang caught by the deadline).
TEST(Registry, NoLostWakeUpUnderConcurrentDemandAndDelivery) {
  constexpr int vms = 32;
  constexpr std::uint64_t rounds = 200;
  auto queue = task_kit::unbounded_queue<Key>();
  // Each VM thread works with its own copy of this registrar, while the driver stays with the
  // single poller thread.
  auto reg = state<Item, Key>(queue.tx);
  task_kit::CancellationToken stop;
  std::mutex mutex;
  std::condition_variable done;
  std::atomic<int> finished = 0;
  std::atomic<int> failures = 0;
  task_kit::JoinSet<void> set;
  for (int v = 0; v < vms; ++v) {
    ASSERT_TRUE(set.spawn({"vm"},
                          [&, registrar = reg.registrar] {
                            auto handle = registrar.subscribe(InstanceId::new_uuid_v4());
                            for (std::uint64_t p = 0; p < rounds; ++p) {
                              // Rounds stop at 199, so the second id lies between 1000 and 1199
                              // and is never delivered by the poller below. Each wait thus holds
                              // two open ids and must end with exactly the first one.
                              const Ids ids{p, p + 1000};
                              auto r = handle.wait(ids, stop);
                              if (!r || r->size() != 1 || (*r)[0].promise_state_id != p) ++failures;
                              if (!r) break;
                            }
                            // The count changes under the mutex so that the main thread cannot
                            // check its predicate, miss the increment and then sleep through the
                            // notification.
                            std::lock_guard lock(mutex);
                            ++finished;
                            done.notify_all();
                          })
                    .has_value());
  }
  auto poller = task_kit::Thread::spawn({"poller"}, [&] {
    while (finished.load() < vms && !stop.is_cancelled()) {
      // The wait is armed before demand is read, as the real pollers do.
      auto demand = reg.driver.collect_demand();
      // No demand at all means the poller may sleep. A signal raised between the collection and
      // this wait must not be lost, which is what the test puts under load.
      if (!demand) {
        (void)reg.driver.poller_notify().wait(stop);
        continue;
      }
      for (const Key& k : *demand) {
        // Ids from 1000 up are skipped on purpose and stay in the demand until their VM's next
        // wait replaces them.
        if (k.promise_state_id < 1000) reg.driver.deliver(k.vm_id, Item{k.promise_state_id, ""});
      }
    }
  });
  ASSERT_TRUE(poller.has_value());
  bool all = false;
  {
    std::unique_lock lock(mutex);
    all = done.wait_for(lock, std::chrono::seconds(60), [&] { return finished.load() == vms; });
  }
  // Has to come before the joins: it releases a poller sleeping on its notification and any VM
  // still stuck in a wait, so a lost wake-up ends in a failed expectation and not in a hang.
  stop.cancel();
  while (set.join_next()) {
  }
  poller->join();
  EXPECT_TRUE(all) << "some VM never received its settlement";
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace trelvon::promise_settlement_demand_registry
