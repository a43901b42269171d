/*
 * Runs small bodies on a ThreadPool and checks which threads they get, what a reused thread still
 * carries, and when threads end. Bodies report through queues, latches and atomics, while the test
 * thread reads the pool's live and idle counts. A body's result can arrive before its thread has
 * parked or ended, so those counts are mostly polled through a bounded wait. Latches hold bodies
 * inside the pool where a test needs a known number of running threads, and they must be released
 * before the pool is joined.
 */
#include <trelvon/log/log.hpp>
#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/queue.hpp>
#include <trelvon/task_kit/thread_pool.hpp>

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace trelvon::task_kit {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `done` holds; the pool's threads park and end on their own time.
bool eventually(const std::function<bool()>& done) {
  // The limit turns a condition that never comes true into a failed check instead of a hung test.
  // The condition is polled repeatedly, so it must be cheap and free of side effects.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// What one body observed on its pool thread. It travels back by value through a queue, so the
// comparisons run on the test thread.
struct Seen {
  std::thread::id thread;
  std::string name;
  std::size_t stack = 0;
  bool span_clear = false;
  bool previous_gone = false;
};

// Must run on the thread being examined, since each query asks about the calling thread. The
// former capture comes in as a weak pointer so that looking at it does not keep it alive.
Seen look_around(const std::weak_ptr<int>& previous) {
  Seen seen;
  seen.thread = std::this_thread::get_id();
  // Linux names take at most 16 bytes with the terminator, so this buffer cannot be too short for
  // the call.
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  seen.name = buf;
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstacksize(&attr, &seen.stack);
  pthread_attr_destroy(&attr);
  seen.span_clear = log::current_span() == nullptr;
  seen.previous_gone = previous.expired();
  return seen;
}

TEST(ThreadPool, ABodyAfterAnotherReusesItsThreadWithNothingOfTheFormerLeft) {
  ThreadPool pool{{.name = "a pooled thread name", .stack_size = 300 * 1024}};
  auto [tx, rx] = unbounded_queue<Seen>();
  const log::Span outer{"outer"};
  std::weak_ptr<int> previous;
  std::vector<Seen> seen;
  for (int i = 0; i < 5; ++i) {
    auto capture = std::make_shared<int>(i);
    // Copied before `previous` is overwritten, so body i looks at the capture of body i-1. For i =
    // 0 the pointer is empty and counts as expired.
    const std::weak_ptr<int> before = previous;
    previous = capture;
    auto spawned = pool.spawn([tx = tx, capture, before, carried = outer.ref()]() mutable {
      Seen s = look_around(before);
      // A span entered and never left: the next body must not start inside it.
      static thread_local std::vector<std::unique_ptr<log::SpanScope>> leaked;
      // The thread-local vector outlives the body, so the scope stays entered until the thread
      // itself ends. `look_around` has already run by now, so a body sees only what earlier bodies
      // left, not its own leak.
      leaked.push_back(std::make_unique<log::SpanScope>(carried));
      (void)tx.send(std::move(s));
    });
    ASSERT_TRUE(spawned);
    auto s = rx.recv();
    ASSERT_TRUE(s);
    seen.push_back(std::move(*s));
    // The result arrives while the body is still finishing. Spawning again before the thread is
    // idle could start a second thread and break the check for equal thread ids.
    ASSERT_TRUE(eventually([&] { return pool.idle_threads() == 1; }));
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].thread, seen[0].thread);
    // The configured name is longer than the 15 characters Linux keeps, so only its first 15
    // remain.
    EXPECT_EQ(seen[i].name, "a pooled thread");
    EXPECT_GE(seen[i].stack, 300u * 1024);
    EXPECT_TRUE(seen[i].span_clear);
    EXPECT_TRUE(seen[i].previous_gone) << "the former body's captures are destroyed first";
  }
  EXPECT_EQ(pool.live_threads(), 1u);
  pool.join();
  EXPECT_EQ(pool.live_threads(), 0u);
}

int current_policy() {
  int policy = -1;
  sched_param param{};
  pthread_getschedparam(pthread_self(), &policy, &param);
  return policy;
}

// A reused thread keeps the pool's policy; the kernel lets any thread take the batch policy. A
// pool of the normal policy leaves its threads with the one they inherit from their creator.
TEST(ThreadPool, EveryThreadRunsUnderThePoolsSchedulingPolicy) {
  // Read before any pool exists; it is both the expected policy of the normal case and the value
  // the test thread must still have at the end.
  const int inherited = current_policy();
  struct Case {
    Scheduling scheduling;
    int policy;
  };
  for (const Case c : {Case{Scheduling::normal, inherited}, Case{Scheduling::batch, SCHED_BATCH}}) {
    SCOPED_TRACE(c.policy);
    ThreadPool pool{{.name = "policy", .scheduling = c.scheduling}};
    auto [tx, rx] = unbounded_queue<int>();
    // The first body gets a new thread and the second a reused one, so both ways of starting a
    // body are checked.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(pool.spawn([tx = tx]() mutable { (void)tx.send(current_policy()); }));
      auto policy = rx.recv();
      ASSERT_TRUE(policy);
      EXPECT_EQ(*policy, c.policy);
      ASSERT_TRUE(eventually([&] { return pool.idle_threads() == 1; }));
    }
    EXPECT_EQ(pool.live_threads(), 1u) << "the second body ran on the first one's thread";
    pool.join();
  }
  EXPECT_EQ(current_policy(), inherited) << "the creating thread keeps its own policy";
}

TEST(ThreadPool, EveryRunningBodyHasAThreadOfItsOwn) {
  constexpr std::size_t bodies = 8;
  ThreadPool pool{{.name = "parallel"}};
  std::latch all_running(bodies);
  std::latch release(1);
  for (std::size_t i = 0; i < bodies; ++i) {
    ASSERT_TRUE(pool.spawn([&] {
      all_running.count_down();
      release.wait();
    }));
  }
  all_running.wait();  // would never return if a body waited for another one's thread
  EXPECT_EQ(pool.live_threads(), bodies);
  EXPECT_EQ(pool.idle_threads(), 0u);
  release.count_down();
  // Relies on the pool's default options keeping at least eight idle threads long enough for the
  // count to be seen.
  ASSERT_TRUE(eventually([&] { return pool.idle_threads() == bodies; }));
  pool.join();
  EXPECT_EQ(pool.live_threads(), 0u);
}

TEST(ThreadPool, IdleThreadsBeyondTheLimitOrPastTheirTimeoutEnd) {
  struct Case {
    const char* name;
    std::size_t max_idle;
    std::chrono::milliseconds idle_timeout;
    std::size_t left;  // threads still there once the bodies returned
  };
  // Five bodies run at once in each case. A limit of 2 ends three threads and a limit of 0 ends
  // all five; with a limit of 1024 only the 1 ms timeout can end them. The 30 s timeouts exceed
  // the 10 s polling bound, so there the limit alone must do the work.
  const Case cases[] = {
      {"limit", 2, 30s, 2},
      {"none kept", 0, 30s, 0},
      {"timeout", 1024, 1ms, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadPool pool{{.name = "idle", .idle_timeout = c.idle_timeout, .max_idle = c.max_idle}};
    std::latch all_running(5);
    std::latch release(1);
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(pool.spawn([&] {
        all_running.count_down();
        release.wait();
      }));
    }
    all_running.wait();
    release.count_down();
    EXPECT_TRUE(eventually([&] { return pool.live_threads() == c.left; }));
    EXPECT_EQ(pool.idle_threads(), c.left);
    // A body after that still runs, on a kept thread or a new one.
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool.spawn([&] { ran = true; }));
    pool.join();
    EXPECT_TRUE(ran);
    EXPECT_EQ(pool.live_threads(), 0u);
  }
}

// The bound on idle threads changed while the pool runs: lowered, the idle threads beyond it end
// at once and so does the thread of every body that returns; raised again, threads are kept.
TEST(ThreadPool, ChangingTheIdleBoundEndsOrKeepsThreads) {
  ThreadPool pool{{.name = "bound"}};
  std::latch all_running(6);
  std::latch release_first(1);
  std::latch release(1);
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(pool.spawn([&, i] {
      all_running.count_down();
      (i < 3 ? release_first : release).wait();
    }));
  }
  all_running.wait();
  release_first.count_down();
  ASSERT_TRUE(eventually([&] { return pool.idle_threads() == 3; }));
  // Three threads are idle and three still run. A bound of 1 ends two idle ones, leaving 1 + 3 = 4
  // live. The idle count is checked without polling because it must already be lowered when the
  // call returns, while the threads may take a while to end.
  pool.set_max_idle(1);
  EXPECT_EQ(pool.idle_threads(), 1u);
  EXPECT_TRUE(eventually([&] { return pool.live_threads() == 4; }));
  pool.set_max_idle(0);
  EXPECT_EQ(pool.idle_threads(), 0u);
  release.count_down();
  EXPECT_TRUE(eventually([&] { return pool.live_threads() == 0; }));
  pool.set_max_idle(1024);
  std::latch ran(2);
  ASSERT_TRUE(pool.spawn([&] { ran.count_down(); }));
  ASSERT_TRUE(pool.spawn([&] { ran.count_down(); }));
  ran.wait();
  // The second body may reuse the first one's thread, so one or two threads can remain. The check
  // therefore compares the two counts rather than expecting a fixed number.
  EXPECT_TRUE(eventually([&] { return pool.idle_threads() == pool.live_threads(); }));
  EXPECT_GE(pool.live_threads(), 1u);
  pool.join();
  EXPECT_EQ(pool.live_threads(), 0u);
}

TEST(ThreadPool, JoinWaitsForRunningBodiesAndAClosedPoolRefusesNewOnes) {
  ThreadPool pool{{.name = "closing"}};
  const CancellationToken stop;
  std::atomic<bool> finished{false};
  std::latch running(1);
  // The body holds its own copy of the token, which shares its state with `stop`, so cancelling
  // below wakes it.
  ASSERT_TRUE(pool.spawn([&, stop] {
    running.count_down();
    stop.wait();
    finished = true;
  }));
  // One more thread that is idle when the pool closes.
  std::latch second(1);
  ASSERT_TRUE(pool.spawn([&] { second.count_down(); }));
  second.wait();
  running.wait();
  ASSERT_TRUE(eventually([&] { return pool.idle_threads() == 1; }));

  pool.close();
  EXPECT_TRUE(eventually([&] { return pool.live_threads() == 1; })) << "the idle one ended";
  auto refused = pool.spawn([] { ADD_FAILURE() << "ran after close"; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SpawnError{EAGAIN});
  EXPECT_EQ(refused.error().message(),
            std::string("failed to spawn thread: ") + std::strerror(EAGAIN));

  // Must come before the join, which would otherwise wait forever for the body blocked on this
  // token.
  stop.cancel();
  pool.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(pool.live_threads(), 0u);
}

TEST(ThreadPool, RefusedThreadIsAnErrorValueAndTheBodyIsDropped) {
  // A stack of 2^60 bytes is more than the system can map, so creating the thread fails.
  ThreadPool pool{{.name = "huge", .stack_size = std::size_t{1} << 60}};
  auto capture = std::make_shared<int>(1);
  const std::weak_ptr<int> watch = capture;
  // The move leaves the body with the only strong reference, so the expired weak pointer below
  // proves that the refused body was destroyed.
  auto refused = pool.spawn([capture = std::move(capture)] { ADD_FAILURE() << "ran"; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            std::string("failed to spawn thread: ") + std::strerror(refused.error().code));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(pool.live_threads(), 0u);
  pool.join();
}

TEST(ThreadPool, ManyProducersRunEveryBodyOnce) {
  // The 1 ms timeout and the limit of 3 make threads end while new bodies arrive, so handing a
  // body to an idle thread competes with that thread leaving. A lost or repeated body would change
  // the total of 4 * 200 = 800.
  ThreadPool pool{{.name = "stress", .idle_timeout = 1ms, .max_idle = 3}};
  std::atomic<int> ran{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(pool.spawn([&] { ran.fetch_add(1); }));
      }
    });
  }
  for (auto& t : producers) t.join();
  pool.join();
  EXPECT_EQ(ran.load(), 800);
  EXPECT_EQ(pool.live_threads(), 0u);
}

}  // namespace
}  // namespace trelvon::task_kit
