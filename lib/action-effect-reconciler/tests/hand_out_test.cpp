#include <trelvon/action_effect_reconciler/hand_out.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace trelvon::action_effect_reconciler {
namespace {

using namespace std::chrono_literals;
using backend_postgres::ActionCallRequestKey;
using backend_postgres::InstanceId;
using Refusal = HandOutCheck::Refusal;

constexpr auto ttl = 4s;

// What the hand-out check answers for one call, on a manual clock: a call goes to a worker only
// while its lock's local deadline lies ahead and its instance is not fenced, whatever held when
// it was queued; a refused call's key is released, and a lapsed one's instance listed for
// adoption.
TEST(HandOutCheck, ACallIsHandedOutOnlyWhileItsLockIsKnownHeld) {
  struct World {
    task_kit::ManualClock clock;
    std::shared_ptr<DeliveryLedger> ledger = std::make_shared<DeliveryLedger>(ttl);
    std::shared_ptr<InstanceFences> fences = std::make_shared<InstanceFences>();
    std::shared_ptr<AdoptionList> adoption = std::make_shared<AdoptionList>();
    task_kit::CancellationToken fence;
    std::shared_ptr<void> entered;
  };
  const InstanceId vm = InstanceId::new_uuid_v4();
  const ActionCallRequestKey key{vm, 7};
  struct Case {
    std::string name;
    std::function<void(World&)> arrange;  // the key is claimed, held from now and fenced-in
    std::optional<Refusal> refusal;
    bool listed = false;  // the instance is listed for adoption after the check
  };
  const Case cases[] = {
      {"held from its statement's instant", [](World&) {}, std::nullopt},
      {"queued while held, handed out just before its deadline",
       [](World& w) { w.clock.advance(ttl - 1ms); }, std::nullopt},
      {"queued while held, handed out at its deadline", [](World& w) { w.clock.advance(ttl); },
       Refusal::lapsed, true},
      {"a node frozen past its deadline and resumed", [](World& w) { w.clock.advance(20s); },
       Refusal::lapsed, true},
      {"a confirmed renewal moves the deadline on",
       [&key](World& w) {
         w.clock.advance(3s);
         w.ledger->hold_until(key, w.clock.now() + ttl);
         w.clock.advance(3s);
       },
       std::nullopt},
      {"claimed but not yet held (recording)",
       [&key](World& w) {
         w.ledger->release(key);
         ASSERT_TRUE(w.ledger->claim(key));
       },
       Refusal::lapsed, true},
      {"its lock found held by another owner", [&key](World& w) { w.ledger->expire(key); },
       Refusal::lapsed, true},
      {"its instance fenced, its lock still held", [](World& w) { w.fence.cancel(); },
       Refusal::fenced},
      {"its instance fenced after its drive ended (queued calls outlive the drive)",
       [](World& w) {
         w.entered.reset();
         w.fence.cancel();
       },
       Refusal::fenced},
      {"its row gone (completion recorded) or its dispatch given up",
       [&key](World& w) { w.ledger->release(key); }, Refusal::not_delivered},
      {"queued when its completion arrived (recorded by any node)",
       [&key](World& w) { EXPECT_TRUE(w.ledger->settle(key)); }, Refusal::not_delivered},
      {"its completion arrived, then a revival that had locked the row just before claims it",
       [&key](World& w) {
         (void)w.ledger->settle(key);
         EXPECT_FALSE(w.ledger->claim(key));
         w.ledger->hold_from(key, w.clock.now(), w.fence);
       },
       Refusal::not_delivered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.entered = w.fences->enter(vm, w.fence);
    ASSERT_TRUE(w.ledger->claim(key));
    w.ledger->hold_from(key, w.clock.now(), w.fence);
    c.arrange(w);
    HandOutCheck check(w.ledger, w.fences, w.adoption, w.clock);
    EXPECT_EQ(check.refusal(key), c.refusal);
    if (c.refusal) {
      EXPECT_EQ(check.begin_by(key), std::nullopt) << "nor may it begin when its worker asks";
    }
    EXPECT_EQ(check.may_hand_out(key), !c.refusal.has_value());
    EXPECT_EQ(w.ledger->contains(key), !c.refusal.has_value())
        << "a refused call's key is given up, so that its lock lapses";
    EXPECT_EQ(w.adoption->contains(vm), c.listed);
  }
}

// A dispatch carries the instant from which its worker must not begin it: its lock's local
// deadline less a tenth of the time-to-live, moved on by renewals, asked again as it waits;
// none (it must not begin) when the lock is not known held, within the margin of its deadline,
// fenced, or no dispatch claims the key any more.
TEST(HandOutCheck, ADispatchsLimitIsItsLocksLapseLessTheMargin) {
  task_kit::ManualClock clock;
  auto ledger = std::make_shared<DeliveryLedger>(ttl, clock);
  const HandOutCheck check(ledger, nullptr, nullptr, clock);
  const ActionCallRequestKey key{InstanceId::new_uuid_v4(), 2};
  EXPECT_EQ(check.begin_by(key), std::nullopt) << "not claimed";
  ASSERT_TRUE(ledger->claim(key));
  EXPECT_EQ(check.begin_by(key), std::nullopt) << "claimed, not yet held";
  const task_kit::TimePoint held = clock.now();
  ledger->hold_from(key, held);
  struct Case {
    const char* name;
    task_kit::Duration advance;
    bool may_begin;
  };
  constexpr task_kit::Duration life = ttl;
  constexpr task_kit::Duration margin = life / 10;
  const Case cases[] = {
      {"just held", 0s, true},
      {"half its life gone", life / 2, true},
      {"within the margin of its deadline", life / 2 - margin / 2, false},
      {"past its deadline", 1s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.advance(c.advance);
    const auto at = check.begin_by(key);
    if (!c.may_begin) {
      EXPECT_EQ(at, std::nullopt);
      continue;
    }
    EXPECT_EQ(at, held + life - margin);
  }
  ledger->hold_until(key, clock.now() + ttl);
  EXPECT_EQ(check.begin_by(key), clock.now() + ttl - margin) << "a renewal moves it on";
  ledger->release(key);
  EXPECT_EQ(check.begin_by(key), std::nullopt) << "given up";
}

// A dispatch its worker did not begin (its limit had passed there) is given up as a
// lapsed one is: its key released, its instance listed for adoption; one whose key was given up
// already (withheld as it left) changes nothing.
TEST(HandOutCheck, ADispatchItsWorkerWithheldIsLeftForAdoption) {
  struct Case {
    const char* name;
    bool still_claimed;
  };
  for (const Case& c : {Case{"withheld by the worker", true},
                        Case{"withheld as it left, key given up already", false}}) {
    SCOPED_TRACE(c.name);
    auto ledger = std::make_shared<DeliveryLedger>(ttl);
    auto adoption = std::make_shared<AdoptionList>();
    HandOutCheck check(ledger, nullptr, adoption);
    const InstanceId vm = InstanceId::new_uuid_v4();
    const ActionCallRequestKey key{vm, 5};
    ASSERT_TRUE(ledger->claim(key));
    ledger->hold_from(key, task_kit::SteadyClock::now());
    if (!c.still_claimed) check.dropped(key);
    check.withheld(key);
    EXPECT_FALSE(ledger->contains(key));
    EXPECT_EQ(adoption->contains(vm), c.still_claimed);
  }
}

TEST(HandOutCheck, ADispatchDroppedWhenTheHandOutsStopGivesItsKeyUp) {
  auto ledger = std::make_shared<DeliveryLedger>();
  const ActionCallRequestKey key{InstanceId::new_uuid_v4(), 1};
  ASSERT_TRUE(ledger->claim(key));
  HandOutCheck check(ledger, nullptr, nullptr);
  check.dropped(key);
  EXPECT_FALSE(ledger->contains(key));
  EXPECT_EQ(HandOutCheck::debug(Refusal::fenced), "InstanceFenced");
}

TEST(DeliveryLedgerDeadlines, OnlyClaimedKeysCarryADeadline) {
  DeliveryLedger ledger(4s);
  const ActionCallRequestKey key{InstanceId::new_uuid_v4(), 1};
  const auto t = task_kit::SteadyClock::now();
  ledger.hold_from(key, t);
  EXPECT_EQ(ledger.held_until(key), std::nullopt) << "an unclaimed key takes no deadline";
  ASSERT_TRUE(ledger.claim(key));
  EXPECT_EQ(ledger.held_until(key), task_kit::TimePoint::min());
  ledger.hold_from(key, t);
  EXPECT_EQ(ledger.held_until(key), t + 4s);
  ledger.hold_until(key, t + 9s);
  EXPECT_EQ(ledger.held_until(key), t + 9s);
  ledger.expire(key);
  EXPECT_EQ(ledger.held_until(key), task_kit::TimePoint::min());
  EXPECT_TRUE(ledger.contains(key));
}

}  // namespace
}  // namespace trelvon::action_effect_reconciler
