#include <trelvon/observability_store_postgres/deep_reads.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace trelvon::observability_store_postgres {
namespace {

using namespace std::chrono_literals;

// Waits until `done` holds (another thread got there), failing after a generous bound.
template <typename F>
void eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(done());
}

// A deep read that holds its thread of the gate until released.
struct Blocking {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::future<tl::expected<int, postgres_pool::Error>> start(DeepReads& gate) {
    return std::async(std::launch::async, [&gate, r = released] {
      return gate.run(1000, [r] {
        r.wait();
        return 1;
      });
    });
  }
};

TEST(DeepReads, DeepReadsRunOnTheGateAndShallowOnesAtOnce) {
  DeepReads gate({.threads = 1, .wait = 60s});
  const auto caller = std::this_thread::get_id();
  auto deep = gate.run(deep_page_items + 1, [] { return std::this_thread::get_id(); });
  ASSERT_TRUE(deep);
  EXPECT_NE(*deep, caller);
  Blocking busy;
  auto running = busy.start(gate);
  eventually([&] { return gate.running() == 1; });
  // Every thread of the gate busy: a page of at most `deep_page_items` is read at once, here.
  auto shallow = gate.run(deep_page_items, [] { return std::this_thread::get_id(); });
  ASSERT_TRUE(shallow);
  EXPECT_EQ(*shallow, caller);
  busy.release.set_value();
  EXPECT_EQ(running.get().value(), 1);
}

// At low load, with nothing else running: a deep read waiting for its turn runs when the one
// before it ends.
TEST(DeepReads, AWaitingDeepReadRunsWhenTheOneBeforeEnds) {
  DeepReads gate({.threads = 1, .wait = 60s});
  Blocking first;
  auto running = first.start(gate);
  eventually([&] { return gate.running() == 1; });
  auto waiter = std::async(std::launch::async, [&] { return gate.run(1000, [] { return 2; }); });
  eventually([&] { return gate.waiting() == 1; });
  EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);
  first.release.set_value();
  EXPECT_EQ(running.get().value(), 1);
  EXPECT_EQ(waiter.get().value(), 2);
  EXPECT_EQ(gate.running(), 0u);
  EXPECT_EQ(gate.waiting(), 0u);
}

TEST(DeepReads, AWaitForItsTurnEndsAtItsBoundAndTheReadNeverRuns) {
  DeepReads gate({.threads = 1, .wait = 50ms});
  Blocking first;
  auto running = first.start(gate);
  eventually([&] { return gate.running() == 1; });
  std::atomic<bool> ran{false};
  const auto started = std::chrono::steady_clock::now();
  auto refused = gate.run(1000, [&] {
    ran = true;
    return 0;
  });
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), postgres_pool::Error::Kind::pool_timed_out);
  EXPECT_EQ(refused.error().message(), "timed out waiting for a database connection");
  first.release.set_value();
  EXPECT_EQ(running.get().value(), 1);
  // The thread is free again and has passed over the abandoned read.
  EXPECT_EQ(gate.run(1000, [] { return 3; }).value(), 3);
  EXPECT_FALSE(ran);
}

// The request a deep read is for is abandoned (its connection closed) while the read waits
// for its turn, or before it asked: its caller returns at once, while the thread of the gate is
// still busy, and the read never runs.
TEST(DeepReads, AnAbandonedDeepReadIsSkippedAndItsCallerFreed) {
  for (const bool before_asking : {false, true}) {
    SCOPED_TRACE(before_asking ? "abandoned before asking" : "abandoned while waiting");
    DeepReads gate({.threads = 1, .wait = 60s});
    Blocking first;
    auto running = first.start(gate);
    eventually([&] { return gate.running() == 1; });
    std::atomic<int> ran{0};
    task_kit::CancellationToken abandoned;
    if (before_asking) abandoned.cancel();
    auto waiter = std::async(std::launch::async, [&] {
      return gate.run(
          1000,
          [&] {
            ++ran;
            return 2;
          },
          abandoned);
    });
    if (!before_asking) {
      eventually([&] { return gate.waiting() == 1; });
      abandoned.cancel();
    }
    // Returns although the only thread of the gate is still held.
    const auto refused = waiter.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), postgres_pool::Error::Kind::pool_closed);
    EXPECT_EQ(gate.waiting(), 0u);
    EXPECT_EQ(gate.running(), 1u);
    first.release.set_value();
    EXPECT_EQ(running.get().value(), 1);
    // The next read runs; the abandoned one was passed over.
    std::atomic<int> later{0};
    task_kit::CancellationToken live;
    EXPECT_EQ(gate.run(
                      1000, [&] { return ++later; }, live)
                  .value(),
              1);
    EXPECT_EQ(ran.load(), 0);
  }
}

TEST(DeepReads, AnExceptionOfADeepReadReachesItsCaller) {
  DeepReads gate({.threads = 1, .wait = 60s});
  EXPECT_THROW((void)gate.run(1000, []() -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_EQ(gate.run(1000, [] { return 4; }).value(), 4);
}

}  // namespace
}  // namespace trelvon::observability_store_postgres
