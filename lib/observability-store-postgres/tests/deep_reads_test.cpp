#include <trelvon/observability_store_postgres/deep_reads.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace trelvon::observability_store_postgres {
namespace {

using namespace std::chrono_literals;

// Waits until `done` holds (the other thread got there), failing after a generous bound.
template <typename F>
void eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(done());
}

TEST(DeepReads, ShallowReadsNeverWaitAndDeepOnesShareThePermits) {
  auto gate = std::make_shared<DeepReads>(DeepReads::Options{.permits = 2, .wait = 60s});
  auto first = DeepReads::admit(gate, 1000);
  auto second = DeepReads::admit(gate, deep_page_items + 1);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->held() && second->held());
  EXPECT_EQ(gate->running(), 2u);
  // Every permit taken: a page of at most `deep_page_items` is still read at once.
  auto shallow = DeepReads::admit(gate, deep_page_items);
  ASSERT_TRUE(shallow);
  EXPECT_FALSE(shallow->held());
  EXPECT_EQ(gate->running(), 2u);
}

// At low load, with nothing else running: a deep read waiting for a permit is admitted when
// the one that holds it ends.
TEST(DeepReads, AWaitingDeepReadIsAdmittedWhenAPermitFrees) {
  auto gate = std::make_shared<DeepReads>(DeepReads::Options{.permits = 1, .wait = 60s});
  auto held = DeepReads::admit(gate, 1000);
  ASSERT_TRUE(held);
  auto waiter = std::async(std::launch::async, [&] { return DeepReads::admit(gate, 1000); });
  eventually([&] { return gate->waiting() == 1; });
  EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);
  *held = DeepReads::Permit{};  // the running read ends
  auto admitted = waiter.get();
  ASSERT_TRUE(admitted);
  EXPECT_TRUE(admitted->held());
  EXPECT_EQ(gate->running(), 1u);
  EXPECT_EQ(gate->waiting(), 0u);
}

TEST(DeepReads, AWaitForAPermitEndsAtItsBound) {
  auto gate = std::make_shared<DeepReads>(DeepReads::Options{.permits = 1, .wait = 50ms});
  auto held = DeepReads::admit(gate, 1000);
  ASSERT_TRUE(held);
  const auto started = std::chrono::steady_clock::now();
  auto refused = DeepReads::admit(gate, 1000);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), postgres_pool::Error::Kind::pool_timed_out);
  EXPECT_EQ(refused.error().message(), "timed out waiting for a database connection");
  EXPECT_EQ(gate->waiting(), 0u);
  EXPECT_EQ(gate->running(), 1u);
}

}  // namespace
}  // namespace trelvon::observability_store_postgres
