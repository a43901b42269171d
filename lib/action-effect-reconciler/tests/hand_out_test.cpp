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
    EXPECT_EQ(check.may_hand_out(key), !c.refusal.has_value());
    EXPECT_EQ(w.ledger->contains(key), !c.refusal.has_value())
        << "a refused call's key is given up, so that its lock lapses";
    EXPECT_EQ(w.adoption->contains(vm), c.listed);
  }
}

// A dispatch carries the wall-clock instant from which its worker must not begin it: its lock's
// local deadline less a tenth of the time-to-live, moved on by renewals; an instant already
// passed when the lock is not known held, none for a key no dispatch claims.
TEST(HandOutCheck, ADispatchCarriesItsLocksLapseLessTheMargin) {
  task_kit::ManualClock clock;
  auto ledger = std::make_shared<DeliveryLedger>(ttl, clock);
  const HandOutCheck check(ledger, nullptr, nullptr, clock);
  const ActionCallRequestKey key{InstanceId::new_uuid_v4(), 2};
  const auto wall_us = [] {
    return static_cast<std::uint64_t>(backend_postgres::UtcMicros::now().micros);
  };
  EXPECT_EQ(check.lapse_at_us(key), 0u) << "not claimed";
  ASSERT_TRUE(ledger->claim(key));
  EXPECT_EQ(check.lapse_at_us(key), 1u) << "claimed, not yet held";
  ledger->hold_from(key, clock.now());
  struct Case {
    const char* name;
    task_kit::Duration advance;
    std::optional<task_kit::Duration> ahead;  // of the wall clock; nothing: passed (1)
  };
  constexpr task_kit::Duration life = ttl;
  constexpr task_kit::Duration margin = life / 10;
  const Case cases[] = {
      {"just held", 0s, life - margin},
      {"half its life gone", life / 2, life / 2 - margin},
      {"within the margin of its deadline", life / 2 - margin / 2, std::nullopt},
      {"past its deadline", 1s, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.advance(c.advance);
    const std::uint64_t before = wall_us();
    const std::uint64_t at = check.lapse_at_us(key);
    const std::uint64_t after = wall_us();
    if (!c.ahead) {
      EXPECT_EQ(at, 1u);
      continue;
    }
    const auto ahead = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(*c.ahead).count());
    EXPECT_GE(at, before + ahead);
    EXPECT_LE(at, after + ahead);
  }
  ledger->hold_until(key, clock.now() + ttl);
  const std::uint64_t before = wall_us();
  EXPECT_GE(check.lapse_at_us(key), before + 3'600'000u) << "a renewal moves it on";
}

// A dispatch its worker did not begin (its lapse instant had passed there) is given up as a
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
