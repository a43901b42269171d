/*
 * Checks that a function run by `spawn_thread` hands its value or its exception to whoever joins,
 * on a thread of its own and on a pool's. The tests force each order of events with a queue,
 * atomics or a capture whose destructor blocks, then look at both layers of a join: the outer one
 * tells whether the wait succeeded, the inner one whether the function did.
 */
#include <trelvon/blocking_future/blocking_future.hpp>
#include <trelvon/task_kit/interval.hpp>
#include <trelvon/task_kit/notify.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

namespace trelvon::blocking_future {
namespace {

using namespace std::chrono_literals;
using task_kit::CancellationToken;
using task_kit::Deadline;
using task_kit::Failure;

TEST(SpawnThread, YieldsTheValueOrThePanic) {
  // A `unique_ptr` capture makes the function move-only, so this stops compiling if the spawn path
  // ever copies it.
  auto ok = spawn_thread([owned = std::make_unique<int>(5)] { return *owned + 1; });
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->join()->value(), 6);

  // The explicit `int` is needed: a body that only throws would deduce `void`.
  auto boom = spawn_thread([]() -> int { throw std::runtime_error("driver blew up"); });
  ASSERT_TRUE(boom);
  auto r = boom->join();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().message, "driver blew up");
}

TEST(SpawnThread, FunctionCanUseKitPrimitivesAndWaitIsInterruptible) {
  auto [tx, rx] = task_kit::bounded_queue<int>(1);
  // The queue stays empty until the send below, so the thread blocks in `recv` and the first join
  // has to time out. The codes differ so that a wrong value tells the failing step: -1 for the
  // receive, -2 for the sleep.
  auto handle = spawn_thread([rx = std::move(rx)]() mutable {
    CancellationToken never;
    return task_kit::sleep_for(1ms, never).has_value() ? rx.recv().value_or(-1) : -2;
  });
  ASSERT_TRUE(handle);
  CancellationToken waiter;
  auto early = handle->join(waiter, Deadline::after(10ms));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, Failure::timed_out);
  ASSERT_TRUE(tx.send(9));
  auto late = handle->join(waiter);
  ASSERT_TRUE(late) << "an interrupted wait keeps the result for the next one";
  EXPECT_EQ(late->value(), 9);
}

TEST(SpawnThread, DroppedHandleLeavesTheThreadRunning) {
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  {
    // The captures are references, so the atomics are declared outside the handle's scope.
    // `finished` is the last of them the function touches.
    auto handle = spawn_thread([&] {
      while (!release) std::this_thread::sleep_for(1ms);
      finished = true;
      return 1;
    });
    ASSERT_TRUE(handle);
  }
  release = true;
  for (int i = 0; i < 5000 && !finished; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(finished);
}

TEST(SpawnThread, RefusedThreadIsAnErrorAndNothingRuns) {
  std::atomic<bool> ran{false};
  // 2^60 bytes is more stack than a 64-bit process can map, so the thread is refused at creation.
  auto handle = spawn_thread([&] { ran = true; }, std::size_t{1} << 60);
  ASSERT_FALSE(handle);
  EXPECT_TRUE(handle.error().message().starts_with("failed to spawn thread: "));
  EXPECT_FALSE(ran);
}

// A capture whose destructor holds until released. The shared state outlives a test that
// fails while the destructor still waits.
struct HeldCapture {
  struct State {
    task_kit::Notify release;
    std::atomic<bool> destroyed{false};
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  // A `shared_ptr` built from a null pointer and a deleter still runs that deleter when its last
  // owner goes. The deleter keeps its own reference to the state, and its deadline ends the wait
  // if nobody releases it.
  std::shared_ptr<void> capture{nullptr, [s = state](void*) {
                                  (void)s->release.wait(Deadline::after(10s));
                                  s->destroyed = true;
                                }};
};

TEST(SpawnThread, JoinReturnsOnlyOnceTheFunctionAndItsCapturesAreGone) {
  // A result sent before the capture is destroyed would let a join return while it lives.
  HeldCapture held;
  // Moving the capture leaves `held.capture` empty, so the thread's function is the sole owner and
  // the deleter runs there.
  auto handle = spawn_thread([capture = std::move(held.capture)] { return 1; });
  ASSERT_TRUE(handle);
  CancellationToken token;
  auto early = handle->join(token, Deadline::after(50ms));
  // Released before the assertion, so a failing test doesn't leave the destructor waiting out its
  // 10 s.
  held.state->release.notify_one();
  ASSERT_FALSE(early) << "join returned while a capture was still alive";
  EXPECT_EQ(early.error().kind, Failure::timed_out);
  ASSERT_TRUE(handle->join());
  EXPECT_TRUE(held.state->destroyed);
}

TEST(SpawnThread, OnAPoolGivesTheSameResultsAndTheThreadServesTheNextFunction) {
  task_kit::ThreadPool pool{{.name = "pooled"}};
  auto ok = spawn_thread(pool, [owned = std::make_unique<int>(5)] {
    return std::make_pair(*owned + 1, std::this_thread::get_id());
  });
  ASSERT_TRUE(ok);
  auto first = ok->join();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->first, 6);

  // The thread parks once the result is out; each function waits for that to meet it.
  auto wait_parked = [&] {
    // The result is sent from inside the pool's body, so a join can return before the thread is
    // idle again. Spawning at that moment could start a second thread and break the identity check
    // at the end.
    for (int i = 0; i < 10000 && pool.idle_threads() == 0; ++i) std::this_thread::sleep_for(1ms);
    return pool.idle_threads() == 1;
  };
  ASSERT_TRUE(wait_parked());
  // A panic in the middle shows that an exception leaves the pool's thread fit for the next
  // function.
  auto boom =
      spawn_thread(pool, []() -> std::thread::id { throw std::runtime_error("driver blew up"); });
  ASSERT_TRUE(boom);
  auto r = boom->join();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().message, "driver blew up");

  ASSERT_TRUE(wait_parked());
  HeldCapture held;
  auto handle = spawn_thread(
      pool, [capture = std::move(held.capture)] { return std::this_thread::get_id(); });
  ASSERT_TRUE(handle);
  CancellationToken token;
  auto early = handle->join(token, Deadline::after(50ms));
  held.state->release.notify_one();
  ASSERT_FALSE(early) << "join returned while a capture was still alive";
  auto last = handle->join();
  ASSERT_TRUE(last && *last);
  EXPECT_TRUE(held.state->destroyed);
  EXPECT_EQ(**last, (*first)->second) << "one thread served every function";
  pool.join();
  EXPECT_EQ(pool.live_threads(), 0u);
}

TEST(JoinHandle, HandsTheResultOutOnce) {
  auto handle = spawn_thread([] { return 4; });
  ASSERT_TRUE(handle);
  auto first = handle->join();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->value(), 4);
  CancellationToken token;
  struct Again {
    const char* name;
    tl::expected<ThreadResult<int>, task_kit::WaitError> r;
  };
  // The first join emptied the handle, so each of these fails before it touches the channel; the
  // one hour deadline would be noticed if it were waited for.
  Again again[] = {
      {"join", handle->join()},
      {"interruptible join", handle->join(token, Deadline::after(1h))},
      {"try_join", handle->try_join()},
  };
  for (const auto& a : again) {
    SCOPED_TRACE(a.name);
    ASSERT_FALSE(a.r);
    EXPECT_EQ(a.r.error().kind, Failure::closed);
  }

  auto other = spawn_thread([] { return 5; });
  ASSERT_TRUE(other);
  // The move constructor resets the source's receiver to empty, which is why the old handle
  // reports closed; a plainly moved `optional` would still count as holding one.
  JoinHandle<int> owner = std::move(*other);
  auto moved_from = other->join();  // NOLINT(bugprone-use-after-move)
  ASSERT_FALSE(moved_from);
  EXPECT_EQ(moved_from.error().kind, Failure::closed);
  auto r = owner.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value(), 5);
}

}  // namespace
}  // namespace trelvon::blocking_future
