#include <trelvon/action_effect_reconciler/delivery_ledger.hpp>

#include <gtest/gtest.h>

#include <atomic>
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
