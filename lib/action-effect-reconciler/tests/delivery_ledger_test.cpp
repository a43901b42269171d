#include <trelvon/action_effect_reconciler/delivery_ledger.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace trelvon::action_effect_reconciler {
namespace {

using backend_postgres::ActionCallRequestKey;
using backend_postgres::InstanceId;

TEST(DeliveryLedger, AKeyIsClaimedOnceUntilReleasedWhateverItsShard) {
  // Keys of many instances and promises spread over every shard; each is claimed once, found,
  // released and then claimable again, and the count follows.
  DeliveryLedger ledger;
  std::vector<ActionCallRequestKey> keys;
  for (int i = 0; i < 50; ++i) {
    const InstanceId vm = InstanceId::new_uuid_v4();
    for (std::uint64_t p = 0; p < 8; ++p) keys.push_back({vm, p});
  }
  for (const auto& key : keys) EXPECT_TRUE(ledger.claim(key)) << key.debug();
  EXPECT_EQ(ledger.size(), keys.size());
  for (const auto& key : keys) {
    EXPECT_FALSE(ledger.claim(key)) << "claimed twice: " << key.debug();
    EXPECT_TRUE(ledger.contains(key));
  }
  for (std::size_t i = 0; i < keys.size(); i += 2) ledger.release(keys[i]);
  EXPECT_EQ(ledger.size(), keys.size() / 2);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(ledger.contains(keys[i]), i % 2 == 1) << keys[i].debug();
  }
  ledger.release(keys[0]);  // released already: nothing happens
  EXPECT_TRUE(ledger.claim(keys[0]));
}

// A key whose completion arrived is forgotten at once, whoever held it, and no claim takes it
// for one time-to-live (a revival or an adoption that locked its row just before it went); a
// settled key's refusal ends on its own even when others are settled later.
TEST(DeliveryLedger, ASettledKeyIsForgottenAtOnceAndRefusedForOneTimeToLive) {
  using namespace std::chrono_literals;
  task_kit::ManualClock clock;
  DeliveryLedger ledger(4s, clock);
  const InstanceId vm = InstanceId::new_uuid_v4();
  const ActionCallRequestKey claimed{vm, 1};
  const ActionCallRequestKey unclaimed{vm, 2};
  const ActionCallRequestKey later{vm, 3};
  ASSERT_TRUE(ledger.claim(claimed));
  ledger.hold_from(claimed, clock.now());
  EXPECT_TRUE(ledger.settle(claimed)) << "a dispatch claimed it";
  EXPECT_FALSE(ledger.settle(unclaimed));
  EXPECT_FALSE(ledger.contains(claimed));
  EXPECT_EQ(ledger.held_until(claimed), std::nullopt);
  EXPECT_EQ(ledger.size(), 0u);
  clock.advance(4s - 1ms);
  (void)ledger.settle(later);
  for (const auto& key : {claimed, unclaimed, later}) {
    EXPECT_FALSE(ledger.claim(key)) << key.debug();
  }
  clock.advance(1ms);
  EXPECT_TRUE(ledger.claim(claimed));
  EXPECT_TRUE(ledger.claim(unclaimed));
  EXPECT_FALSE(ledger.claim(later)) << "settled later: still refused";
  clock.advance(4s);
  EXPECT_TRUE(ledger.claim(later));
}

TEST(DeliveryLedger, ThreadsRacingForOneKeyClaimItOnce) {
  DeliveryLedger ledger;
  const ActionCallRequestKey key{InstanceId::new_uuid_v4(), 3};
  constexpr int rounds = 200;
  for (int round = 0; round < rounds; ++round) {
    std::atomic<int> won{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        if (ledger.claim(key)) won.fetch_add(1);
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(won.load(), 1) << "round " << round;
    ledger.release(key);
  }
}

}  // namespace
}  // namespace trelvon::action_effect_reconciler
