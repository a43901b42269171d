#include "pg_support.hpp"

#include <trelvon/action_effect_reconciler/hand_out.hpp>
#include <trelvon/action_effect_reconciler/renewal.hpp>
#include <trelvon/task_kit/notify.hpp>
#include <trelvon/task_kit/thread.hpp>

#include <gtest/gtest.h>

#include <thread>

#include <atomic>

namespace trelvon::action_effect_reconciler {
namespace {

using pinning_testing::LogCapture;
using renewal::Error;
using renewal::Tracked;

class RenewalTest : public testing::RequestPgTest {
 protected:
  renewal::Settings settings() {
    renewal::Settings s{node};
    s.heartbeat = std::chrono::seconds(5);
    s.ttl = std::chrono::seconds(15);
    s.clock = &clock;
    return s;
  }
  ids::NodeId node = ids::NodeId::new_uuid_v4();
  task_kit::ManualClock clock;
};

TEST_F(RenewalTest, APassRenewsOwnLocksUntracksGoneRowsAndFailsOnForeignOnes) {
  LogCapture logs;
  const InstanceId vm = InstanceId::new_uuid_v4();
  add_requests(vm, {1, 2, 3}, node, std::chrono::seconds(2));
  exec(fmt::format("DELETE FROM action_call_requests WHERE promise_state_id = 2"));
  Tracked tracked;
  const auto start = clock.now();
  auto with_ledger = settings();
  with_ledger.ledger = std::make_shared<DeliveryLedger>();
  for (std::uint64_t p : {1, 2}) {
    tracked[{vm, p}] = start + std::chrono::seconds(1);
    ASSERT_TRUE(with_ledger.ledger->claim({vm, p}));
  }
  clock.advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(renewal::heartbeat_once(tracked, backend(), with_ledger).has_value());
  EXPECT_EQ(tracked.size(), 1u);
  EXPECT_TRUE(with_ledger.ledger->contains({vm, 1}));
  EXPECT_FALSE(with_ledger.ledger->contains({vm, 2})) << "a finished call is no longer in flight";
  EXPECT_EQ(tracked.at({vm, 1}), clock.now() + std::chrono::seconds(15));
  EXPECT_GT(expires_in(vm, 1), 10.0) << "the database expiry was pushed forward";
  EXPECT_EQ(logs.count({"request row gone; untracking", "promise_state_id: 2"}), 1u);

  exec("UPDATE action_call_requests SET locked_by = gen_random_uuid() WHERE promise_state_id = 3");
  tracked[{vm, 3}] = clock.now() + std::chrono::seconds(1);
  auto elsewhere = renewal::heartbeat_once(tracked, backend(), settings());
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_EQ(elsewhere.error().kind(), Error::Kind::HeldElsewhere);
  EXPECT_EQ(elsewhere.error().message(),
            "locks taken by another owner: [ActionCallRequestKey { vm_id: " + vm.to_string() +
                ", promise_state_id: 3 }]");
}

// A row whose dispatch gave it up (its claim released: refused, abandoned) is no longer renewed,
// even one whose deadline has passed: its lock lapses and another owner may take it.
TEST_F(RenewalTest, ALockNoDispatchClaimsIsUntrackedAndLeftToLapse) {
  LogCapture logs;
  const InstanceId vm = InstanceId::new_uuid_v4();
  add_requests(vm, {1, 2}, node, std::chrono::seconds(2));
  auto with_ledger = settings();
  with_ledger.ledger = std::make_shared<DeliveryLedger>();
  ASSERT_TRUE(with_ledger.ledger->claim({vm, 1}));
  Tracked tracked{{{vm, 1}, clock.now() + std::chrono::seconds(1)}, {{vm, 2}, clock.now()}};
  clock.advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(renewal::heartbeat_once(tracked, backend(), with_ledger).has_value());
  EXPECT_EQ(tracked.size(), 1u);
  EXPECT_EQ(tracked.count({vm, 1}), 1u);
  EXPECT_GT(expires_in(vm, 1), 10.0);
  EXPECT_LT(expires_in(vm, 2), 3.0) << "a lock given up was renewed";
  EXPECT_EQ(logs.count({"request no longer being delivered; leaving its lock to lapse",
                        "promise_state_id: 2"}),
            1u);
  with_ledger.ledger->release({vm, 1});
  ASSERT_TRUE(renewal::heartbeat_once(tracked, backend(), with_ledger).has_value());
  EXPECT_TRUE(tracked.empty());
}

TEST_F(RenewalTest, AnOutageLongerThanTheTimeToLiveBreachesTheFence) {
  LogCapture logs;
  const InstanceId vm = InstanceId::new_uuid_v4();
  add_requests(vm, {1}, node);
  Tracked tracked{{{vm, 1}, clock.now() + std::chrono::seconds(15)}};
  exec("ALTER TABLE action_call_requests RENAME TO action_call_requests_away");
  const auto before = tracked;
  ASSERT_TRUE(renewal::heartbeat_once(tracked, backend(), settings()).has_value());
  EXPECT_EQ(tracked, before) << "a failed statement leaves the deadlines running";
  EXPECT_EQ(logs.count("renewing request locks failed"), 1u);
  clock.advance(std::chrono::seconds(15));
  auto breached = renewal::heartbeat_once(tracked, backend(), settings());
  ASSERT_FALSE(breached.has_value());
  EXPECT_EQ(breached.error().message(),
            "lock fence breached — locks expired without renewal: [ActionCallRequestKey { vm_id: " +
                vm.to_string() + ", promise_state_id: 1 }]");
  EXPECT_EQ(logs.count("renewing request locks failed"), 1u) << "no statement on a breach";
}

// The fence ends the node only for a lock it renewed and then lost. A lock that lapsed before
// any renewal confirmed it (the statement that took it outlived most of its time-to-live) costs
// its call one hand-out: it is forgotten, its row left to lapse and its call not handed out here;
// the node goes on vouching for its other locks. Each case is one pass over one lock whose
// deadline has passed, beside a live one, with what the loop carries from earlier passes.
TEST_F(RenewalTest, OnlyALockRenewedAndThenLostBreachesTheFence) {
  struct Case {
    const char* name;
    bool renewed_before;  // a renewal confirmed it after it was handed over
    bool breach;
  };
  const Case cases[] = {
      {"lapsed before its first renewal", false, false},
      {"renewed, then a whole time-to-live without a confirmed renewal", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    const InstanceId vm = InstanceId::new_uuid_v4();
    add_requests(vm, {1, 2}, node, std::chrono::seconds(2));
    auto s = settings();
    s.ledger = std::make_shared<DeliveryLedger>(s.ttl);
    const HandOutCheck check(s.ledger, nullptr, nullptr, clock);
    Tracked tracked;
    renewal::Skipped skipped;
    renewal::Unrenewed unrenewed;
    for (std::uint64_t p : {1, 2}) {
      ASSERT_TRUE(s.ledger->claim({vm, p}));
      s.ledger->hold_from({vm, p}, clock.now());
      tracked[{vm, p}] = clock.now() + s.ttl;
      unrenewed.insert({vm, p});
    }
    if (c.renewed_before) {
      ASSERT_TRUE(renewal::heartbeat_once(tracked, backend(), s, skipped, unrenewed).has_value());
      EXPECT_TRUE(unrenewed.empty());
    }
    // Lock 1's deadline passes with no renewal (a slow insert, or an outage); lock 2 is newer.
    clock.advance(s.ttl);
    tracked[{vm, 2}] = clock.now() + s.ttl;
    s.ledger->hold_until({vm, 2}, clock.now() + s.ttl);
    const double before = expires_in(vm, 1);
    auto pass = renewal::heartbeat_once(tracked, backend(), s, skipped, unrenewed);
    if (c.breach) {
      ASSERT_FALSE(pass.has_value());
      EXPECT_EQ(pass.error().kind(), Error::Kind::FenceBreached);
      EXPECT_EQ(pass.error().keys(), (std::vector<ActionCallRequestKey>{{vm, 1}}));
    } else {
      ASSERT_TRUE(pass.has_value()) << pass.error().message();
      EXPECT_EQ(tracked.count({vm, 1}), 0u) << "a lapsed lock is no longer renewed";
      EXPECT_LE(expires_in(vm, 1), before) << "its row is left to lapse";
      EXPECT_EQ(check.refusal({vm, 1}), HandOutCheck::Refusal::lapsed)
          << "its call is not handed out by this node";
      EXPECT_TRUE(s.ledger->contains({vm, 1}))
          << "still claimed: a dispatch of it may be running, and nothing here delivers it again";
      EXPECT_GT(expires_in(vm, 2), 10.0) << "the other lock is renewed";
      EXPECT_FALSE(check.refusal({vm, 2}).has_value());
      EXPECT_EQ(logs.count({"request lock lapsed before its first renewal; its call is left for "
                            "adoption",
                            "promise_state_id: 1"}),
                1u);
    }
    exec("DELETE FROM action_call_requests");
  }
}

// A lock handed over with little of its time-to-live left (the insert that took it ran for most
// of it) is renewed as it arrives, not at the next tick; one handed over already lapsed is given
// up alone, and the loop goes on renewing the others.
TEST_F(RenewalTest, ALockHandedOverLateIsRenewedAtOnceAndALapsedOneCostsNoBreach) {
  LogCapture logs;
  const InstanceId vm = InstanceId::new_uuid_v4();
  add_requests(vm, {1, 2}, node, std::chrono::seconds(2));
  auto s = settings();
  s.ledger = std::make_shared<DeliveryLedger>(s.ttl);
  for (std::uint64_t p : {1, 2}) ASSERT_TRUE(s.ledger->claim({vm, p}));
  auto [tx, rx] = task_kit::unbounded_queue<HeldLock>();
  task_kit::CancellationToken stop;
  tl::expected<void, Error> ended;
  auto loop = task_kit::Thread::spawn({"renewal"}, [&, rx = std::move(rx)]() mutable {
    ended = renewal::run(backend(), s, rx, stop);
  });
  ASSERT_TRUE(loop.has_value());
  ASSERT_TRUE(clock.wait_for_parked(1));  // the first tick ran with nothing tracked
  // Taken 13 s ago: 2 s left, the next tick 5 s away.
  const auto late = clock.now() - std::chrono::seconds(13);
  s.ledger->hold_from({vm, 1}, late);
  issuance::track_for_renewal(tx, HeldLock{vm, 1, late});
  const auto bound = task_kit::Deadline::after(std::chrono::seconds(10));
  while (expires_in(vm, 1) < 10.0 && !bound.passed()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(expires_in(vm, 1), 10.0) << "renewed as it was handed over, with no tick";
  EXPECT_GT(*s.ledger->held_until({vm, 1}), clock.now() + std::chrono::seconds(10));
  // Taken 16 s ago: lapsed on arrival.
  const auto lapsed = clock.now() - std::chrono::seconds(16);
  s.ledger->hold_from({vm, 2}, lapsed);
  issuance::track_for_renewal(tx, HeldLock{vm, 2, lapsed});
  const auto given_up = task_kit::Deadline::after(std::chrono::seconds(10));
  while (logs.count("request lock lapsed before its first renewal") == 0 && !given_up.passed()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(clock.wait_for_parked(1));
  clock.advance(std::chrono::seconds(5));  // the next tick
  ASSERT_TRUE(clock.wait_for_parked(1));
  stop.cancel();
  loop->join();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().kind(), Error::Kind::Abandoned) << ended.error().message();
  EXPECT_EQ(ended.error().keys(), (std::vector<ActionCallRequestKey>{{vm, 1}}));
  EXPECT_EQ(logs.count({"request lock lapsed before its first renewal; its call is left for "
                        "adoption",
                        "promise_state_id: 2"}),
            1u);
  EXPECT_LT(expires_in(vm, 2), 2.0) << "a lapsed lock is not renewed";
  exec("DELETE FROM action_call_requests");
}

// A row that another transaction holds locked does not hold up the renewal of the others: the
// statement skips it, its lock alone runs out (its call is no longer handed out) without
// breaching the node's fence, and a renewal after the row is free confirms it again.
TEST_F(RenewalTest, ARowHeldByAnotherTransactionLapsesAloneWithoutHoldingUpTheOthers) {
  const InstanceId vm = InstanceId::new_uuid_v4();
  add_requests(vm, {1, 2, 3}, node, std::chrono::seconds(2));
  auto s = settings();
  s.ledger = std::make_shared<DeliveryLedger>(s.ttl);
  const auto start = clock.now();
  Tracked tracked;
  for (std::uint64_t p : {1, 2, 3}) {
    ASSERT_TRUE(s.ledger->claim({vm, p}));
    s.ledger->hold_from({vm, p}, start);
    tracked[{vm, p}] = start + s.ttl;
  }
  const HandOutCheck check(s.ledger, nullptr, nullptr, clock);
  pinning_testing::OutsideLock held(
      *pool_, fmt::format("SELECT 1 FROM action_call_requests WHERE vm_id = '{}'::uuid AND "
                          "promise_state_id = 2 FOR UPDATE",
                          vm.to_string()));
  renewal::Skipped skipped;
  // One pass, bounded: a statement that waits for the held row never returns on its own.
  const auto pass = [&] {
    tl::expected<void, Error> result;
    task_kit::CancellationToken done;
    auto t = task_kit::Thread::spawn({"pass"}, [&] {
      result = renewal::heartbeat_once(tracked, backend(), s, skipped);
      done.cancel();
    });
    EXPECT_TRUE(t.has_value());
    const bool returned = done.wait(task_kit::Deadline::after(std::chrono::seconds(10)));
    if (!returned) held.release();
    t->join();
    EXPECT_TRUE(returned) << "the renewal waited for the held row";
    return result;
  };
  for (int beat = 0; beat < 4; ++beat) {
    SCOPED_TRACE(beat);
    clock.advance(std::chrono::seconds(5));
    auto r = pass();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_GT(expires_in(vm, 1), 10.0);
    EXPECT_GT(expires_in(vm, 3), 10.0);
    EXPECT_EQ(s.ledger->held_until({vm, 1}), clock.now() + s.ttl);
    EXPECT_EQ(skipped, (renewal::Skipped{{vm, 2}}));
    EXPECT_EQ(tracked.at({vm, 2}), start + s.ttl) << "the held row's deadline runs on";
  }
  EXPECT_EQ(check.refusal({vm, 1}), std::nullopt);
  EXPECT_EQ(check.refusal({vm, 2}), HandOutCheck::Refusal::lapsed);

  held.release();
  clock.advance(std::chrono::seconds(5));
  ASSERT_TRUE(pass().has_value());
  EXPECT_TRUE(skipped.empty());
  EXPECT_GT(expires_in(vm, 2), 10.0) << "confirmed again once free";
  EXPECT_EQ(check.refusal({vm, 2}), std::nullopt);
}

// An error names at most five keys, and how many there are.
TEST(RenewalError, NamesAtMostFiveKeysAndTheirNumber) {
  const InstanceId vm = InstanceId::new_uuid_v4();
  const auto key = [&](std::uint64_t p) {
    return "ActionCallRequestKey { vm_id: " + vm.to_string() +
           ", promise_state_id: " + std::to_string(p) + " }";
  };
  struct Case {
    std::size_t keys;
    std::string list;
  };
  const Case cases[] = {
      {1, "[" + key(0) + "]"},
      {5, "[" + key(0) + ", " + key(1) + ", " + key(2) + ", " + key(3) + ", " + key(4) + "]"},
      {182, "[" + key(0) + ", " + key(1) + ", " + key(2) + ", " + key(3) + ", " + key(4) +
                ", ..] (182 keys)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    std::vector<ActionCallRequestKey> keys;
    for (std::uint64_t p = 0; p < c.keys; ++p) keys.push_back({vm, p});
    const Error e(Error::Kind::FenceBreached, keys);
    EXPECT_EQ(e.message(), "lock fence breached — locks expired without renewal: " + c.list);
    EXPECT_EQ(e.debug(), "FenceBreached(" + c.list + ")");
    EXPECT_EQ(e.keys().size(), c.keys);
  }
}

TEST_F(RenewalTest, ShutdownEndsCleanlyWhenEveryRowIsGoneAndAbandonsTheOthers) {
  struct Case {
    std::string name;
    bool delete_rows;
    std::string expected;  // the INFO event, or the error message prefix
  };
  const std::vector<Case> cases{
      {"all gone", true, "shutdown with every lock accounted for; stopping"},
      {"rows left", false,
       "stopped with locks not confirmed gone, left to lapse by their time-to-live: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    const InstanceId vm = InstanceId::new_uuid_v4();
    add_requests(vm, {1, 2}, node);
    auto [tx, rx] = task_kit::unbounded_queue<HeldLock>();
    for (std::uint64_t p : {1, 2}) issuance::track_for_renewal(tx, HeldLock{vm, p, clock.now()});
    task_kit::CancellationToken stop;
    tl::expected<void, Error> ended;
    auto loop = task_kit::Thread::spawn({"renewal"}, [&, rx = std::move(rx)]() mutable {
      ended = renewal::run(backend(), settings(), rx, stop);
    });
    ASSERT_TRUE(loop.has_value());
    ASSERT_TRUE(clock.wait_for_parked(1));  // the first tick ran; waiting for the next one
    if (c.delete_rows) exec("DELETE FROM action_call_requests");
    stop.cancel();
    loop->join();
    if (c.delete_rows) {
      EXPECT_TRUE(ended.has_value());
      EXPECT_EQ(logs.count(c.expected), 1u);
    } else {
      ASSERT_FALSE(ended.has_value());
      EXPECT_EQ(ended.error().kind(), Error::Kind::Abandoned);
      EXPECT_EQ(ended.error().message().rfind(c.expected, 0), 0u);
      exec("DELETE FROM action_call_requests");
    }
  }
}

// After the stop, the locks of the rows whose results are still held (on their way to the store)
// are renewed at the heartbeat, however long past their time-to-live, until the results are
// settled or the rows are gone; the others are no longer renewed and are forgotten once lapsed.
TEST_F(RenewalTest, AfterTheStopTheLocksOfHeldResultsAreRenewedUntilTheyAreSettled) {
  struct Case {
    std::string name;
    bool settle;  // the writer ends with the row still there; else the row goes
  };
  const std::vector<Case> cases{{"the row goes", false}, {"the writer ends", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    const InstanceId vm = InstanceId::new_uuid_v4();
    add_requests(vm, {1, 2}, node);
    auto [tx, rx] = task_kit::unbounded_queue<HeldLock>();
    for (std::uint64_t p : {1, 2}) issuance::track_for_renewal(tx, HeldLock{vm, p, clock.now()});
    task_kit::CancellationToken settled;
    auto with_results = settings();
    with_results.result_held = [vm](const ActionCallRequestKey& key) {
      return key == ActionCallRequestKey{vm, 1};
    };
    with_results.results_settled = settled;
    task_kit::CancellationToken stop;
    tl::expected<void, Error> ended;
    task_kit::CancellationToken done;
    auto loop = task_kit::Thread::spawn({"renewal"}, [&, rx = std::move(rx)]() mutable {
      ended = renewal::run(backend(), with_results, rx, stop);
      done.cancel();
    });
    ASSERT_TRUE(loop.has_value());
    ASSERT_TRUE(clock.wait_for_parked(1));  // the first tick ran
    stop.cancel();
    // The loop takes the stop, and says so, before it waits for the next heartbeat: until then
    // it still counts as parked from before the stop, and time moved meanwhile would be lost.
    const auto said = task_kit::Deadline::after(std::chrono::seconds(10));
    while (logs.count("stopping; renewing the locks of the results still being stored") == 0 &&
           !said.passed()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Three heartbeats past the stop, the last one past the time-to-live of every lock: the
    // held row's lock is renewed by each, the other one's by none.
    for (int beat = 0; beat < 3; ++beat) {
      ASSERT_TRUE(clock.wait_for_parked(1));
      exec("UPDATE action_call_requests SET lock_expires_at = NOW() + interval '1 second'");
      clock.advance(std::chrono::seconds(6));
      const auto bound = task_kit::Deadline::after(std::chrono::seconds(10));
      while (expires_in(vm, 1) < 10.0 && !bound.passed()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_GT(expires_in(vm, 1), 10.0) << "renewed at heartbeat " << beat;
      EXPECT_LT(expires_in(vm, 2), 2.0) << "not held: not renewed after the stop";
    }
    EXPECT_FALSE(done.is_cancelled());
    if (c.settle) {
      settled.cancel();
    } else {
      exec("DELETE FROM action_call_requests");
      // The last heartbeat's statement is in, but the loop may not wait for the next one yet.
      ASSERT_TRUE(clock.wait_for_parked(1));
      clock.advance(std::chrono::seconds(6));
    }
    const bool ended_in_time = done.wait(task_kit::Deadline::after(std::chrono::seconds(10)));
    EXPECT_TRUE(ended_in_time);
    if (!ended_in_time) {
      // Ends it all the same, so that a failure is reported rather than waited on.
      settled.cancel();
      exec("DELETE FROM action_call_requests");
      while (!done.wait(task_kit::Deadline::after(std::chrono::milliseconds(10)))) {
        clock.advance(std::chrono::seconds(6));
      }
    }
    loop->join();
    EXPECT_EQ(logs.count("stopping; renewing the locks of the results still being stored"), 1u);
    if (c.settle) {
      // Left to lapse by their time-to-live, as at any stop.
      ASSERT_FALSE(ended.has_value());
      EXPECT_EQ(ended.error().kind(), Error::Kind::Abandoned);
    } else {
      EXPECT_TRUE(ended.has_value());
    }
    exec("DELETE FROM action_call_requests");
  }
}

// A lock handed over while the loop sleeps between ticks is renewed by the next tick, and one
// handed over just before a stop is part of the last pass.
TEST_F(RenewalTest, LocksHandedOverBetweenTicksAreRenewedNextAndCountedAtShutdown) {
  const InstanceId vm = InstanceId::new_uuid_v4();
  add_requests(vm, {1, 2}, node, std::chrono::seconds(2));
  auto [tx, rx] = task_kit::unbounded_queue<HeldLock>();
  task_kit::CancellationToken stop;
  tl::expected<void, Error> ended;
  auto loop = task_kit::Thread::spawn({"renewal"}, [&, rx = std::move(rx)]() mutable {
    ended = renewal::run(backend(), settings(), rx, stop);
  });
  ASSERT_TRUE(loop.has_value());
  ASSERT_TRUE(clock.wait_for_parked(1));  // the first tick ran with nothing tracked
  issuance::track_for_renewal(tx, HeldLock{vm, 1, clock.now()});
  EXPECT_LT(expires_in(vm, 1), 3.0);
  clock.advance(std::chrono::seconds(5));
  ASSERT_TRUE(clock.wait_for_parked(1));
  // The tick's statement runs after the loop wakes: poll for its effect, within a bound.
  const auto bound = task_kit::Deadline::after(std::chrono::seconds(10));
  while (expires_in(vm, 1) < 10.0 && !bound.passed()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(expires_in(vm, 1), 10.0) << "renewed by the tick after it was handed over";
  issuance::track_for_renewal(tx, HeldLock{vm, 2, clock.now()});
  stop.cancel();
  loop->join();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().kind(), Error::Kind::Abandoned);
  EXPECT_NE(ended.error().message().find("promise_state_id: 2"), std::string::npos)
      << ended.error().message();
  exec("DELETE FROM action_call_requests");
}

// With every sender gone the loop keeps renewing until the tracked rows are gone.
TEST_F(RenewalTest, AClosedQueueEndsTheLoopOnceNothingIsTracked) {
  LogCapture logs;
  const InstanceId vm = InstanceId::new_uuid_v4();
  add_requests(vm, {1}, node, std::chrono::seconds(1));
  auto [tx, rx] = task_kit::unbounded_queue<HeldLock>();
  issuance::track_for_renewal(tx, HeldLock{vm, 1, clock.now()});
  issuance::track_for_renewal(tx, HeldLock{vm, 1, clock.now() + std::chrono::seconds(1)});
  { auto gone = std::move(tx); }
  tl::expected<void, Error> ended;
  auto loop = task_kit::Thread::spawn({"renewal"}, [&, rx = std::move(rx)]() mutable {
    ended = renewal::run(backend(), settings(), rx, task_kit::CancellationToken{});
  });
  ASSERT_TRUE(loop.has_value());
  ASSERT_TRUE(clock.wait_for_parked(1));
  EXPECT_GT(expires_in(vm, 1), 10.0) << "renewed by the first tick";
  exec("DELETE FROM action_call_requests");
  clock.advance(std::chrono::seconds(5));
  loop->join();
  EXPECT_TRUE(ended.has_value());
  EXPECT_EQ(logs.count("all locks accounted for and channel closed; stopping"), 1u);
  EXPECT_EQ(logs.count({"request row gone; untracking", "promise_state_id: 1"}), 1u);
}

// A stop closes the queue: what is still tracked is then looked at every quarter second, so the
// loop ends soon after the last row goes rather than a heartbeat later.
TEST_F(RenewalTest, AfterTheQueueClosesTheLoopEndsWithinAQuarterSecondOfTheLastRow) {
  LogCapture logs;
  const InstanceId vm = InstanceId::new_uuid_v4();
  add_requests(vm, {1}, node, std::chrono::seconds(1));
  auto [tx, rx] = task_kit::unbounded_queue<HeldLock>();
  issuance::track_for_renewal(tx, HeldLock{vm, 1, clock.now()});
  { auto gone = std::move(tx); }
  tl::expected<void, Error> ended;
  task_kit::CancellationToken done;
  auto loop = task_kit::Thread::spawn({"renewal"}, [&, rx = std::move(rx)]() mutable {
    ended = renewal::run(backend(), settings(), rx, task_kit::CancellationToken{});
    done.cancel();
  });
  ASSERT_TRUE(loop.has_value());
  ASSERT_TRUE(clock.wait_for_parked(1));  // renewed at once; waiting for the next tick
  exec("DELETE FROM action_call_requests");
  clock.advance(std::chrono::milliseconds(250));
  const bool ended_soon = done.wait(task_kit::Deadline::after(std::chrono::seconds(10)));
  if (!ended_soon)
    clock.advance(std::chrono::seconds(5));  // the heartbeat ends it; the check fails
  loop->join();
  EXPECT_TRUE(ended_soon) << "still waiting for a heartbeat after the queue closed";
  EXPECT_TRUE(ended.has_value());
  EXPECT_EQ(logs.count("all locks accounted for and channel closed; stopping"), 1u);
}

// Locks delivered by the heartbeat hook (adoption) are tracked and renewed like handed-over ones.
TEST_F(RenewalTest, LocksReturnedByTheHeartbeatHookAreTrackedAndRenewed) {
  const InstanceId vm = InstanceId::new_uuid_v4();
  add_requests(vm, {1}, node, std::chrono::seconds(1));
  auto s = settings();
  std::atomic<int> ticks = 0;
  task_kit::Notify second_tick;
  s.on_heartbeat = [&] {
    const int tick = ++ticks;
    if (tick == 2) second_tick.notify_one();
    return tick == 1 ? std::vector<HeldLock>{HeldLock{vm, 1, clock.now()}}
                     : std::vector<HeldLock>{};
  };
  auto [tx, rx] = task_kit::unbounded_queue<HeldLock>();
  task_kit::CancellationToken stop;
  tl::expected<void, Error> ended;
  auto loop = task_kit::Thread::spawn({"renewal"}, [&, rx = std::move(rx)]() mutable {
    ended = renewal::run(backend(), s, rx, stop);
  });
  ASSERT_TRUE(loop.has_value());
  ASSERT_TRUE(clock.wait_for_parked(1));
  EXPECT_LT(expires_in(vm, 1), 2.0) << "not renewed before it was tracked";
  clock.advance(std::chrono::seconds(5));
  ASSERT_TRUE(second_tick.wait(task_kit::Deadline::after(std::chrono::seconds(30))).has_value());
  EXPECT_GT(expires_in(vm, 1), 10.0) << "renewed by the second tick";
  stop.cancel();
  loop->join();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().kind(), Error::Kind::Abandoned);
  EXPECT_EQ(ended.error().keys(), (std::vector<ActionCallRequestKey>{{vm, 1}}));
}

TEST_F(RenewalTest, HandingALockToAGoneLoopOnlyWarns) {
  LogCapture logs;
  auto [tx, rx] = task_kit::unbounded_queue<HeldLock>();
  { auto gone = std::move(rx); }
  issuance::track_for_renewal(tx, HeldLock{InstanceId::new_uuid_v4(), 1, clock.now()});
  EXPECT_EQ(logs.count("renewal loop is gone; the delivered call's lock will expire"), 1u);
}

}  // namespace
}  // namespace trelvon::action_effect_reconciler
