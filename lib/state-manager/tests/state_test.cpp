/*
 * Exercises `State`, `Maps` and `sweeper_run` through an int-keyed cache whose factory numbers its
 * productions, so a value such as "1#2" shows that the entry was produced again. The concurrency
 * tests hold producers at a gate, and the timing tests advance a `ManualClock` instead of
 * sleeping. Tests with a sweeper thread wait for it to park before checking a sweep's effect, and
 * drop the State before joining, because the loop returns only on cancellation or when the maps
 * are gone.
 */
#include <trelvon/state_manager/state.hpp>
#include <trelvon/task_kit/thread.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trelvon::state_manager {
namespace {

using namespace std::chrono_literals;
namespace tk = task_kit;

using Value = std::shared_ptr<const std::string>;

// Produces "<key>#<n>" where n counts the productions of all keys; fails for keys in `failing`.
struct CountingFactory {
  struct Shared {
    std::atomic<int> produced{0};
    std::atomic<int> failures_left{0};
    std::shared_future<void> gate;  // productions wait for it when set
  };
  // Shared by copies of the factory, so a test still sees and steers the counters after passing a
  // copy to `make`.
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

  tl::expected<Value, std::string> produce(const int& key) const {
    if (shared->gate.valid()) shared->gate.wait();
    // The count drops on successes too and may go negative; only a positive old value fails. With
    // 1 set, the first call reads 1 and fails, the next reads 0 and produces. A failure leaves
    // `produced` alone, so that value is "#1".
    if (shared->failures_left.fetch_sub(1) > 0)
      return tl::unexpected("refused " + std::to_string(key));
    const int n = ++shared->produced;
    return std::make_shared<const std::string>(std::to_string(key) + "#" + std::to_string(n));
  }
};

using Cache = State<int, Value, CountingFactory>;

TEST(State, ConcurrentGetsOfOneKeyProduceOnce) {
  CountingFactory factory;
  std::promise<void> open;
  // Set before the threads start: `gate` is a plain member that `produce` reads without a lock.
  factory.shared->gate = open.get_future().share();
  auto [cache, sweeper] = Cache::make(60s, factory);
  std::vector<std::optional<Handle<int, Value>>> handles(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < handles.size(); ++i) {
    // Each thread fills its own preallocated slot, so the vector needs no lock.
    threads.emplace_back([&, i] { handles[i].emplace(cache.get(1).value()); });
  }
  open.set_value();
  for (auto& t : threads) t.join();
  // Holds whatever the timing: the handles stay alive, so a late `get` finds the filled cell.
  EXPECT_EQ(factory.shared->produced.load(), 1);
  for (auto& h : handles) EXPECT_EQ(h->value().get(), handles[0]->value().get());
}

TEST(State, FailedProductionLeavesNoEntryAndTheNextGetTriesAgain) {
  CountingFactory factory;
  factory.shared->failures_left = 1;
  auto [cache, sweeper] = Cache::make(60s, factory);
  auto first = cache.get(4);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "refused 4");
  // The guard inside `get` released the entry on the error return, and `release` erases an entry
  // whose cell is empty instead of idling it.
  EXPECT_FALSE(cache.maps().contains(4));
  auto second = cache.get(4);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second->value(), "4#1");
}

TEST(State, AWaiterRunsTheFactoryItselfWhenTheRunningProducerFails) {
  CountingFactory factory;
  factory.shared->failures_left = 1;
  std::promise<void> open;
  factory.shared->gate = open.get_future().share();
  auto [cache, sweeper] = Cache::make(60s, factory);
  std::vector<tl::expected<Handle<int, Value>, std::string>> results;
  std::mutex mutex;
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      auto r = cache.get(1);
      std::lock_guard lock(mutex);
      // Moving the handle empties the old guard's weak pointer, so destroying `r` does not release
      // the holder a second time.
      results.push_back(std::move(r));
    });
  }
  open.set_value();
  for (auto& t : threads) t.join();
  // Whichever ran first failed; the other produced the value (or, arriving after the failure,
  // produced it on its own call). Either way one failure and one value.
  int failed = 0;
  for (const auto& r : results) {
    if (!r) {
      ++failed;
      EXPECT_EQ(r.error(), "refused 1");
    } else {
      EXPECT_EQ(*r->value(), "1#1");
    }
  }
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(factory.shared->produced.load(), 1);
}

TEST(State, RetentionAndSweeping) {
  struct Case {
    const char* name;
    tk::Duration idle_for;  // time between the release and the sweep
    bool held;              // a handle is still alive at the sweep
    bool kept;
  };
  // Expiry is a strict `now - at > retention`, so one nanosecond separates the first two cases.
  const Case cases[] = {
      {"released exactly the retention ago is kept", 60s, false, true},
      {"released longer than the retention ago is dropped", 60s + 1ns, false, false},
      {"a live guard keeps the value whatever the time", 600s, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tk::ManualClock clock;
    CountingFactory factory;
    auto [cache, sweeper] = Cache::make(60s, factory, clock);
    std::optional<Handle<int, Value>> held;
    {
      auto h = cache.get(1).value();
      // Taken while `h` lives, so the count goes 1, 2 and back to 1 at the block's end; it never
      // reaches 0 and no idle instant is written.
      if (c.held) held.emplace(cache.get(1).value());
    }
    EXPECT_EQ(cache.maps().idle_count(), c.held ? 0u : 1u);
    clock.advance(c.idle_for);
    cache.maps().sweep(60s);
    EXPECT_EQ(cache.maps().contains(1), c.kept);
    // In the held case this is the last release, at 600 s; the entry only becomes idle, so the
    // next `get` still returns "1#1".
    held.reset();
    EXPECT_EQ(*cache.get(1).value().value(), c.kept ? "1#1" : "1#2");
  }
}

TEST(State, ReacquiredBeforeTheSweepKeepsItsValue) {
  tk::ManualClock clock;
  CountingFactory factory;
  auto [cache, sweeper] = Cache::make(60s, factory, clock);
  { auto h = cache.get(1).value(); }
  // Past the 60 s retention, so only the re-acquisition below can save the entry.
  clock.advance(61s);
  auto again = cache.get(1).value();  // removes the idle instant: the sweep finds nothing
  EXPECT_EQ(cache.maps().sweep(60s), 0u);
  EXPECT_EQ(*again.value(), "1#1");
}

TEST(State, DiscardedEntryGoesWithItsLastHolder) {
  CountingFactory factory;
  auto [cache, sweeper] = Cache::make(60s, factory);
  auto a = std::make_optional(cache.get(1).value());
  auto b = std::make_optional(cache.get(1).value());
  // The flag is set on the entry, not on this handle, so it takes effect when `b`, the last
  // holder, lets go.
  a->discard_when_released();
  a.reset();
  EXPECT_TRUE(cache.maps().contains(1)) << "still held by b";
  b.reset();
  EXPECT_FALSE(cache.maps().contains(1));
  // A discarded entry is erased in `release` without passing through the idle map.
  EXPECT_EQ(cache.maps().idle_count(), 0u);
  EXPECT_EQ(*cache.get(1).value().value(), "1#2");
}

TEST(State, DroppingTheStateEndsTheSweeper) {
  tk::ManualClock clock;
  CountingFactory factory;
  auto made = Cache::make(60s, factory, clock);
  auto cache = std::make_optional(std::move(made.first));
  std::atomic<bool> ended{false};
  // The copied inputs hold the maps weakly, so the thread does not keep them alive.
  std::thread sweeper([&, inputs = made.second] {
    sweeper_run(inputs, 10s);
    ended = true;
  });
  ASSERT_TRUE(clock.wait_for_parked(1));  // the first sweep ran; waiting for the next tick
  EXPECT_FALSE(ended.load());
  // Cancels the token, which wakes the parked tick; the clock never moves in this test, so nothing
  // else could end the loop.
  cache.reset();
  sweeper.join();
  EXPECT_TRUE(ended.load());
}

TEST(State, SweeperDropsAReleasedValueWithinOnePeriodAfterTheRetention) {
  tk::ManualClock clock;
  CountingFactory factory;
  auto [cache, inputs] = Cache::make(60s, factory, clock);
  std::thread sweeper([&, in = inputs] { sweeper_run(in, 10s); });
  ASSERT_TRUE(clock.wait_for_parked(1));
  clock.advance(3s);  // released 3 s into a sweep period
  { auto h = cache.get(1).value(); }
  ASSERT_TRUE(clock.wait_for_parked(1));
  for (int step = 0; step < 6; ++step) {  // sweeps at 10 .. 60 s: all too early
    // The first step is 7 s, which brings the clock from 3 s to the tick at 10 s. The last lands
    // on 60 s, when the value has been idle for 57 s.
    clock.advance(10s - (step == 0 ? 3s : 0s));
    // Parked again means this step's sweep is over, so the check below does not run ahead of it.
    ASSERT_TRUE(clock.wait_for_parked(1));
    EXPECT_TRUE(cache.maps().contains(1)) << "swept at step " << step;
  }
  clock.advance(10s);  // 70 s: 67 s after the release
  ASSERT_TRUE(clock.wait_for_parked(1));
  EXPECT_FALSE(cache.maps().contains(1));
  { auto gone = std::move(cache); }
  // Must follow the drop of the State above: with the clock standing still, the parked sweeper
  // would not return and the join would hang.
  sweeper.join();
}

TEST(State, SweeperReportsEachSweepOnceItsValuesAreGone) {
  tk::ManualClock clock;
  CountingFactory factory;
  auto [cache, inputs] = Cache::make(60s, factory, clock);
  std::mutex m;
  std::vector<std::pair<std::size_t, std::size_t>> reports;
  std::vector<bool> value_gone;  // at each report: was the released value destroyed?
  std::weak_ptr<const std::string> released;
  auto held = cache.get(2).value();
  {
    auto h = cache.get(1).value();
    // A weak pointer, so the test can observe the destruction without delaying it.
    released = h.value();
  }
  // Started once both entries exist, so the first report counts two.
  std::thread sweeper([&, in = inputs] {
    sweeper_run(in, 10s, [&](std::size_t removed, std::size_t left) {
      std::lock_guard lock(m);
      reports.emplace_back(removed, left);
      // `sweep` destroys the removed entries before it returns, so the value is already gone when
      // the report is made.
      value_gone.push_back(released.expired());
    });
  });
  ASSERT_TRUE(clock.wait_for_parked(1));  // the first sweep: nothing idle long enough
  clock.advance(70s);
  ASSERT_TRUE(clock.wait_for_parked(1));  // the second: key 1 idle for 70 s, key 2 held
  {
    std::lock_guard lock(m);
    using Report = std::pair<std::size_t, std::size_t>;
    // Each pair is (removed, left): at 0 s nothing goes and two stay; at 70 s key 1 goes and the
    // held key 2 stays.
    EXPECT_EQ(reports, (std::vector<Report>{{0, 2}, {1, 1}}));
    EXPECT_EQ(value_gone, (std::vector<bool>{false, true}));
  }
  { auto gone = std::move(cache); }
  sweeper.join();
}

}  // namespace
}  // namespace trelvon::state_manager
