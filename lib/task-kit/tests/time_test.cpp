#include <trelvon/task_kit/detail/waiter.hpp>
#include <trelvon/task_kit/interval.hpp>
#include <trelvon/task_kit/queue.hpp>

#include "test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace trelvon::task_kit {
namespace {

using namespace std::chrono_literals;
using testing::failure_of;

TEST(Deadline, SaturatesInsteadOfOverflowing) {
  EXPECT_EQ(Deadline::after(Duration::max()).time(), TimePoint::max());
  EXPECT_TRUE(Deadline::after(Duration::max()).is_never());
  EXPECT_EQ(saturating_add(TimePoint::min() + 1ns, Duration::min()), TimePoint::min());
  EXPECT_TRUE(Deadline::after(-1s).passed());
  EXPECT_FALSE(Deadline::never().passed());
}

TEST(Waiter, KeepsANotificationUntilResetAndParksUntilTheDeadline) {
  detail::Waiter waiter;
  waiter.notify();
  waiter.park_until(TimePoint::max());  // kept from before the park: returns at once
  waiter.park_until(TimePoint::max());  // and still kept until reset
  waiter.reset();
  const auto start = SteadyClock::now();
  waiter.park_until(start + 20ms);
  EXPECT_GE(SteadyClock::now() - start, 20ms);
  waiter.park_until(start);  // a deadline passed already: returns at once
}

TEST(Waiter, WakesASleepingThreadAndLosesNoNotificationBetweenTwoThreads) {
  // Two threads hand a turn back and forth; a lost wake-up leaves both asleep for good, so each
  // park has a generous deadline and the turns are counted. The turn is handed over by a plain
  // notify, and by a signal under a lock whose wake-up call comes after the lock is let go.
  constexpr int turns = 20000;
  const bool deferred_cases[] = {false, true};
  for (const bool deferred : deferred_cases) {
    SCOPED_TRACE(deferred ? "wake-up after the lock" : "notify");
    detail::Waiter ping;
    detail::Waiter pong;
    std::mutex lock;
    std::atomic<int> turn{0};
    auto play = [&](detail::Waiter& mine, detail::Waiter& theirs, int parity) {
      while (true) {
        int t = turn.load();
        while (t < turns && t % 2 != parity) {
          mine.park_until(SteadyClock::now() + 10s);
          mine.reset();
          t = turn.load();
        }
        if (t >= turns) return;
        if (deferred) {
          detail::Wakes wakes;
          const std::lock_guard held(lock);
          turn.store(t + 1);
          wakes.add(theirs);
        } else {
          turn.store(t + 1);
          theirs.notify();
        }
      }
    };
    const auto start = SteadyClock::now();
    std::thread other([&] { play(pong, ping, 1); });
    play(ping, pong, 0);
    other.join();
    EXPECT_EQ(turn.load(), turns);
    EXPECT_LT(SteadyClock::now() - start, 10s);
  }
}

TEST(Waiter, ALateWakeUpCallIsSleptThroughByTheNextPark) {
  // A signalled thread leaves its park at its deadline before the wake-up call is made; the
  // call then reaches its next park, which must sleep on to its own deadline.
  detail::Waiter waiter;
  std::atomic<int> phase{0};
  TimePoint second_deadline{};
  TimePoint second_return{};
  std::thread parked([&] {
    phase.store(1);
    waiter.park_until(SteadyClock::now() + 50ms);  // signalled, never woken: ends at the deadline
    waiter.reset();
    second_deadline = SteadyClock::now() + 300ms;
    phase.store(2);
    waiter.park_until(second_deadline);
    second_return = SteadyClock::now();
  });
  const auto bound = SteadyClock::now() + 10s;
  auto wait_for_sleep = [&](int in_phase) {
    while (phase.load() < in_phase || !waiter.sleeping()) {
      ASSERT_LT(SteadyClock::now(), bound) << "the thread never went to sleep";
      std::this_thread::yield();
    }
  };
  wait_for_sleep(1);
  auto late = std::make_unique<detail::Wakes>();
  late->add(waiter);  // it sleeps: the call is held back
  wait_for_sleep(2);
  late.reset();  // the late call, into the second park
  parked.join();
  EXPECT_GE(second_return, second_deadline) << "the second park returned on the late call";
}

struct MissedCase {
  const char* name;
  MissedTick missed;
  Duration late_by;      // how far past the second tick the clock is when it is taken
  Duration next_offset;  // expected next tick, from the start
};

TEST(Interval, MissedTickBehaviours) {
  // Period 10 from start S: the first tick is due at S, the second at S+10.
  const MissedCase cases[] = {
      {"on time keeps the grid (delay)", MissedTick::delay, 3ms, 20ms},
      {"on time keeps the grid (skip)", MissedTick::skip, 3ms, 20ms},
      {"late by 2.5 periods: delay shifts", MissedTick::delay, 25ms, 45ms},
      {"late by 2.5 periods: skip keeps the grid", MissedTick::skip, 25ms, 40ms},
      {"late by exactly one period: skip", MissedTick::skip, 10ms, 30ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    CancellationToken token;
    const TimePoint start = clock.now();
    Interval every{10ms, c.missed, clock};
    EXPECT_EQ(every.tick(token), start) << "the first tick is due at once";
    clock.advance(10ms + c.late_by);
    EXPECT_EQ(every.tick(token), start + 10ms) << "a tick reports its scheduled time";
    EXPECT_EQ(every.next(), start + c.next_offset);
  }
}

TEST(Interval, BlockedTickWakesWhenTimeArrivesOrTheTokenIsCancelled) {
  ManualClock clock;
  CancellationToken token;
  const TimePoint start = clock.now();
  Interval every{1s, MissedTick::skip, clock};
  ASSERT_TRUE(every.tick(token));
  std::vector<TimePoint> ticks;
  std::thread ticker([&] {
    while (auto t = every.tick(token)) ticks.push_back(*t);
  });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.wait_for_parked(1));
    clock.advance(1s);
  }
  ASSERT_TRUE(clock.wait_for_parked(1));
  token.cancel();
  ticker.join();
  EXPECT_EQ(ticks, (std::vector<TimePoint>{start + 1s, start + 2s, start + 3s}));
}

TEST(Interval, UnderLoadSkipKeepsTheGridAndDelayKeepsThePeriod) {
  // Real clock, a body slower than the period: ticks never bunch up.
  for (auto missed : {MissedTick::skip, MissedTick::delay}) {
    SCOPED_TRACE(missed == MissedTick::skip ? "skip" : "delay");
    CancellationToken token;
    const TimePoint start = SteadyClock::now();
    Interval every{start, 4ms, missed};
    std::vector<TimePoint> ticks;
    for (int i = 0; i < 8; ++i) {
      auto t = every.tick(token);
      ASSERT_TRUE(t);
      ticks.push_back(*t);
      std::this_thread::sleep_for(9ms);  // busy for more than two periods
    }
    // The first late tick reports its own (past) slot; from then on missed slots are never
    // reported in a burst.
    for (std::size_t i = 2; i < ticks.size(); ++i) {
      EXPECT_GE(ticks[i] - ticks[i - 1], 8ms) << "tick " << i << " came without waiting";
      if (missed == MissedTick::skip) {
        EXPECT_EQ((ticks[i] - start) % 4ms, Duration::zero());
      }
    }
  }
}

// The first start and a start after a pause go at once; a start within a period of the last
// one waits for the rest of the period, or ends early on its token.
TEST(Pace, StartsAPeriodApartAndAtOnceAfterAPause) {
  ManualClock clock;
  CancellationToken token;
  const TimePoint start = clock.now();
  Pace pace{5ms, clock};
  EXPECT_LE(pace.due(), start);
  EXPECT_TRUE(pace.wait(token)) << "the first start does not wait";
  pace.started();
  EXPECT_EQ(pace.due(), start + 5ms);

  clock.advance(2ms);
  std::thread waiter([&] { EXPECT_TRUE(pace.wait(token)); });
  ASSERT_TRUE(clock.wait_for_parked(1));
  clock.advance(2ms);
  ASSERT_TRUE(clock.wait_for_parked(1)) << "woke before the period passed";
  clock.advance(1ms);
  waiter.join();
  pace.started();

  clock.advance(1s);  // a pause
  EXPECT_TRUE(pace.wait(token)) << "a start after a pause does not wait";
  pace.started();

  std::thread cancelled([&] { EXPECT_FALSE(pace.wait(token)); });
  ASSERT_TRUE(clock.wait_for_parked(1));
  token.cancel();
  cancelled.join();
}

TEST(Sleep, EndsAtTheDeadlineOrOnCancel) {
  ManualClock clock;
  CancellationToken token;
  std::thread sleeper([&] { EXPECT_TRUE(sleep_for(5s, token, clock)); });
  ASSERT_TRUE(clock.wait_for_parked(1));
  clock.advance(4s);
  ASSERT_TRUE(clock.wait_for_parked(1)) << "not due yet";
  clock.advance(1s);
  sleeper.join();

  std::thread cancelled(
      [&] { EXPECT_EQ(failure_of(sleep_for(5s, token, clock)), Failure::cancelled); });
  ASSERT_TRUE(clock.wait_for_parked(1));
  token.cancel();
  cancelled.join();

  const auto start = SteadyClock::now();
  CancellationToken fresh;
  ASSERT_TRUE(sleep_for(15ms, fresh));
  EXPECT_GE(SteadyClock::now() - start, 15ms);
}

TEST(WithTimeout, CancelsTheBodysTokenAtTheDeadline) {
  ManualClock clock;
  CancellationToken parent;
  auto [tx, rx] = unbounded_queue<int>();
  const Deadline deadline = Deadline::after(1s, clock);  // fixed before time moves
  std::thread advancer([&] {
    std::this_thread::sleep_for(10ms);
    clock.advance(2s);
  });
  auto r = with_timeout(
      parent, deadline, [&](const CancellationToken& t) { return rx.recv(t); }, clock);
  advancer.join();
  EXPECT_EQ(failure_of(r), Failure::timed_out);
  EXPECT_FALSE(parent.is_cancelled()) << "the timeout cancels only the body's own token";

  ASSERT_TRUE(tx.try_send(3));
  auto quick = with_timeout(
      parent, Deadline::after(1s, clock), [&](const CancellationToken& t) { return rx.recv(t); },
      clock);
  ASSERT_TRUE(quick);
  EXPECT_EQ(*quick, 3);

  auto real = with_timeout(parent, Deadline::after(20ms),
                           [&](const CancellationToken& t) { return rx.recv(t); });
  EXPECT_EQ(failure_of(real), Failure::timed_out);

  parent.cancel();
  auto by_parent = with_timeout(parent, Deadline::after(1h),
                                [&](const CancellationToken& t) { return rx.recv(t); });
  ASSERT_TRUE(by_parent) << "not a timeout: the body's own result comes back";
  EXPECT_EQ(failure_of(*by_parent), Failure::cancelled);
}

TEST(WithTimeout, KeepsWhatTheBodyReturnedAfterTheDeadlinePassed) {
  // The deadline passes while the body returns: only a wait the deadline interrupted is a
  // timeout; an item the body took, and its own other failures, come back as they are.
  ManualClock clock;
  CancellationToken parent;
  auto [tx, rx] = unbounded_queue<int>();
  auto recv_then_late = [&](const CancellationToken& t) {
    auto r = rx.recv(t);
    clock.advance(2s);
    return r;
  };

  ASSERT_TRUE(tx.try_send(5));
  auto got = with_timeout(parent, Deadline::after(1s, clock), recv_then_late, clock);
  ASSERT_TRUE(got) << "the item taken before the deadline is not lost";
  EXPECT_EQ(*got, 5);

  rx.close();
  auto closed = with_timeout(parent, Deadline::after(1s, clock), recv_then_late, clock);
  ASSERT_TRUE(closed);
  EXPECT_EQ(failure_of(*closed), Failure::closed) << "the body's own failure";

  // A body that cannot report an interrupted wait counts as cut short once the deadline has
  // cancelled its token; before that its value comes back.
  auto plain = with_timeout(
      parent, Deadline::after(1s, clock),
      [&](const CancellationToken&) {
        clock.advance(2s);
        return 7;
      },
      clock);
  EXPECT_EQ(failure_of(plain), Failure::timed_out);
  auto in_time = with_timeout(
      parent, Deadline::after(1s, clock), [](const CancellationToken&) { return 8; }, clock);
  EXPECT_EQ(in_time, 8);
  bool ran = false;
  auto void_late = with_timeout(
      parent, Deadline::after(1s, clock),
      [&](const CancellationToken& t) {
        clock.advance(2s);
        ran = t.is_cancelled();
      },
      clock);
  EXPECT_TRUE(ran) << "the deadline cancelled the body's token";
  EXPECT_EQ(failure_of(void_late), Failure::timed_out);
}

}  // namespace
}  // namespace trelvon::task_kit
