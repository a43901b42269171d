/*
 * Exercises single threads, joined sets of threads, a worker pool and a lazily filled cell, mainly
 * for how failures reach the caller. Refused threads and thrown exceptions come back as error
 * values, except in the cell, where a producer's exception passes through to the caller that ran
 * it. Results of the set and the pool have two layers: the outer one tells whether the wait
 * succeeded, the inner one whether the body returned or threw.
 */
#include <trelvon/task_kit/once_cell.hpp>
#include <trelvon/task_kit/thread.hpp>
#include <trelvon/task_kit/worker_pool.hpp>

#include "test_util.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace trelvon::task_kit {
namespace {

using namespace std::chrono_literals;
using testing::failure_of;

TEST(Thread, RunsWithItsNameAndStackSize) {
  std::string name;
  std::size_t stack = 0;
  auto t = Thread::spawn({"a very long thread name", 300 * 1024}, [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(t);
  // The body writes `name` and `stack` by reference, so they may be read only after this join.
  t->join();
  EXPECT_EQ(name, "a very long thr") << "cut to the 15 characters the kernel keeps";
  EXPECT_GE(stack, 300u * 1024);
}

TEST(Thread, RefusedThreadIsAnErrorValue) {
  // Far more address space than any machine has: the system refuses the thread.
  auto t = Thread::spawn({"huge", std::size_t{1} << 60}, [] {});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(),
            std::string("failed to spawn thread: ") + std::strerror(t.error().code));
  auto d = spawn_detached({"huge", std::size_t{1} << 60}, [] {});
  ASSERT_FALSE(d);
}

TEST(JoinSet, YieldsResultsAndPanicsInTheOrderThreadsEnd) {
  JoinSet<int> set;
  EXPECT_EQ(failure_of(set.join_next()), Failure::closed) << "an empty set";
  std::atomic<bool> release{false};
  // Held back by `release`, so the thrower, though spawned second, is the first to end.
  ASSERT_TRUE(set.spawn({"slow"}, [&] {
    while (!release) std::this_thread::sleep_for(1ms);
    return 2;
  }));
  ASSERT_TRUE(set.spawn({"thrower"}, []() -> int { throw std::runtime_error("boom"); }));
  auto first = set.join_next();
  ASSERT_TRUE(first);
  ASSERT_FALSE(*first);
  EXPECT_EQ(first->error().message, "boom");
  // The slow thread still runs, so the wait times out; `closed` is reserved for a set with nothing
  // left to yield.
  EXPECT_EQ(failure_of(set.join_next(Deadline::after(5ms))), Failure::timed_out);
  release = true;
  auto second = set.join_next();
  ASSERT_TRUE(second);
  EXPECT_EQ(**second, 2);
  EXPECT_TRUE(set.empty());
}

TEST(JoinSet, CapturesNonStandardExceptions) {
  JoinSet<void> set;
  ASSERT_TRUE(set.spawn({"int thrower"}, [] { throw 42; }));
  auto r = set.join_next();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  // An int carries no text, so the panic has no message and its debug form shows only a
  // placeholder.
  EXPECT_FALSE(r->error().message.has_value());
  EXPECT_EQ(r->error().debug(), "Panic { .. }");
}

TEST(WorkerPool, RunsJobsCapturesThrowsAndDrainsOnStop) {
  auto pool = WorkerPool::start({.threads = 2, .name = "test pool"});
  ASSERT_TRUE(pool);
  auto ok = (*pool)->run([] { return 6 * 7; });
  auto bad = (*pool)->run([]() -> int { throw std::logic_error("bad step"); });
  ASSERT_TRUE(ok);
  ASSERT_TRUE(bad);
  EXPECT_EQ(ok->recv().value().value(), 42);
  auto failed = bad->recv().value();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "bad step");

  // Twenty 1 ms jobs on two threads need about 10 ms, so jobs are very likely still queued when
  // `stop` is called. They use `done` by reference, and it is read right after `stop` returns.
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE((*pool)->submit([&] {
      std::this_thread::sleep_for(1ms);
      ++done;
    }));
  }
  (*pool)->stop();
  EXPECT_EQ(done, 20) << "stop lets queued jobs finish";
  auto refused = (*pool)->submit([] {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "worker pool stopped");
}

struct LoadError {
  std::string what;
};

// Six callers race for one cell. Attempt 1 returns an error to its caller, attempt 2 throws into
// its caller, and attempt 3 stores 100 + 3 = 103. That caller and the three remaining ones get the
// value: 1 error + 1 throw + 4 values = 6.
TEST(OnceCell, AFailedProducerLetsTheNextCallerTry) {
  OnceCell<int> cell;
  EXPECT_EQ(cell.get(), nullptr);
  std::atomic<int> attempts{0};
  auto producer = [&]() -> tl::expected<int, LoadError> {
    const int n = ++attempts;
    // Keeps an attempt in progress long enough for other callers to arrive and have to wait for
    // its outcome.
    std::this_thread::sleep_for(5ms);
    if (n == 1) return tl::unexpected(LoadError{"first fails"});
    if (n == 2) throw std::runtime_error("second throws");
    return 100 + n;
  };
  std::vector<std::thread> callers;
  std::atomic<int> errors{0};
  std::atomic<int> throws{0};
  std::atomic<int> values{0};
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] {
      try {
        auto v = cell.get_or_try_init(producer);
        if (v) {
          EXPECT_EQ(v->get(), 103);
          ++values;
        } else {
          EXPECT_EQ(v.error().what, "first fails");
          ++errors;
        }
      } catch (const std::runtime_error&) {
        ++throws;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(attempts, 3) << "a stored value ends all production";
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(throws, 1);
  EXPECT_EQ(values, 4);
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), 103);
}

}  // namespace
}  // namespace trelvon::task_kit
