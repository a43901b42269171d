/*
 * Checks how cancellation spreads through a tree of tokens, and the lifetime rules of what hangs
 * on a token: callbacks, waits and drop guards. Callbacks run inside `cancel`, on the cancelling
 * thread, so the single-threaded tests read plain counters right after it. The threaded tests use
 * flags or sleeps to bring about a certain overlap, and the last one repeats random overlaps.
 */
#include <trelvon/task_kit/cancellation.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace trelvon::task_kit {
namespace {

using namespace std::chrono_literals;

TEST(CancellationToken, CancelsDownTheTreeNeverUp) {
  CancellationToken root;
  auto child = root.child();
  auto grandchild = child.child();
  auto sibling = root.child();

  grandchild.cancel();
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());

  // Cancels the middle of the tree: neither the parent above nor the sibling beside it may notice.
  child.cancel();
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  root.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(root.child().is_cancelled()) << "a child of a cancelled token is born cancelled";
}

TEST(CancellationToken, CopiesShareOneState) {
  CancellationToken a;
  const CancellationToken b = a;  // NOLINT(performance-unnecessary-copy-initialization)
  b.cancel();
  EXPECT_TRUE(a.is_cancelled());
}

TEST(CancellationToken, ChildOutlivesDroppedParentHandles) {
  std::optional<CancellationToken> root{CancellationToken{}};
  auto child = root->child();
  // A second handle to the root's state. Dropping the first one below must not cut the child off
  // from it.
  auto keep = *root;
  root.reset();
  keep.cancel();
  EXPECT_TRUE(child.is_cancelled());
}

TEST(CancelCallback, RunsOnceOnCancelAndAtOnceWhenAlreadyCancelled) {
  CancellationToken root;
  auto child = root.child();
  int on_root = 0;
  int on_child = 0;
  CancelCallback a{root, [&] { ++on_root; }};
  CancelCallback b{child, [&] { ++on_child; }};
  root.cancel();
  // Neither a repeated cancel nor the child's own cancel, after the root's has reached it, may run
  // a callback again; both counts stay at 1.
  root.cancel();
  child.cancel();
  EXPECT_EQ(on_root, 1);
  EXPECT_EQ(on_child, 1);

  int late = 0;
  CancelCallback c{root, [&] { ++late; }};
  EXPECT_EQ(late, 1) << "registered on a cancelled token: runs inside the constructor";
}

TEST(CancelCallback, NothingFiresAfterDestruction) {
  CancellationToken token;
  bool fired = false;
  {
    CancelCallback cb{token, [&] { fired = true; }};
  }
  token.cancel();
  EXPECT_FALSE(fired);
}

TEST(CancelCallback, DestructorWaitsForACallbackRunningOnAnotherThread) {
  CancellationToken token;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  auto cb = std::make_unique<CancelCallback>(token, [&] {
    // Lets the main thread go on to destroy the callback while this one is in its sleep. A
    // destructor that did not wait would return some 50 ms before `finished` is set.
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([&] { token.cancel(); });
  while (!started) std::this_thread::yield();
  cb.reset();
  EXPECT_TRUE(finished) << "the destructor returned while the callback still ran";
  canceller.join();
}

TEST(CancelCallback, MayDestroyItselfFromInsideTheCallback) {
  CancellationToken token;
  std::unique_ptr<CancelCallback> cb;
  bool ran = false;
  cb = std::make_unique<CancelCallback>(token, [&] {
    ran = true;
    // Here the destructor runs on the thread that is running the callback. Waiting for the
    // callback to finish, as in the test above, would deadlock.
    cb.reset();
  });
  token.cancel();
  EXPECT_TRUE(ran);
  EXPECT_EQ(cb, nullptr);
}

TEST(CancelCallback, MayDestroyItselfHoldingTheOnlyHandleOfItsToken) {
  // The callback holds the last handle of a descendant token and destroys itself while that
  // token's callbacks fire: the token's state outlives its own firing.
  struct Case {
    const char* name;
    int depth;  // generations below the root
  };
  const Case cases[] = {{"child", 1}, {"grandchild", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancellationToken root;
    std::optional<CancellationToken> descendant = root.child();
    // Depth 1 skips the loop and keeps the child. Depth 2 runs it once, and the assignment also
    // drops the only named handle of the generation between.
    for (int i = 1; i < c.depth; ++i) descendant = descendant->child();
    std::unique_ptr<CancelCallback> cb;
    int ran = 0;
    cb = std::make_unique<CancelCallback>(*descendant, [&] {
      ++ran;
      cb.reset();
    });
    descendant.reset();
    root.cancel();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(cb, nullptr);
  }
}

TEST(CancellationToken, WaitEndsOnCancelOrDeadline) {
  CancellationToken token;
  const auto start = SteadyClock::now();
  EXPECT_FALSE(token.wait(Deadline::after(30ms)));
  EXPECT_GE(SteadyClock::now() - start, 30ms) << "returned before the deadline";

  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    token.cancel();
  });
  // Waits on a temporary child without a deadline, so it can return only if the parent's cancel
  // reaches a descendant that is blocked in a wait.
  EXPECT_TRUE(token.child().wait());
  canceller.join();
  // The deadline is one second in the past, yet the result reports the cancel.
  EXPECT_TRUE(token.wait(Deadline::after(-1s))) << "already cancelled wins over a passed deadline";
}

TEST(DropGuard, CancelsWhenDestroyedUnlessDisarmed) {
  CancellationToken a;
  CancellationToken b;
  { auto g = a.drop_guard(); }
  EXPECT_TRUE(a.is_cancelled());
  {
    DropGuard g{b};
    DropGuard moved = std::move(g);
    // Disarming hands the token back and leaves the guard empty, so leaving this scope cancels
    // nothing.
    auto back = moved.disarm();
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->is_cancelled());
    EXPECT_FALSE(moved.disarm().has_value()) << "a second disarm gives nothing back";
    EXPECT_FALSE(g.disarm().has_value())  // NOLINT(bugprone-use-after-move)
        << "a moved-from guard holds no token";
  }
  EXPECT_FALSE(b.is_cancelled());
}

TEST(CancellationToken, ConcurrentChildrenAndCancelStress) {
  // Children made and dropped on several threads while the root is cancelled: every child that
  // made after the cancel returned is born cancelled, and nothing races (checked under
  // ThreadSanitizer).
  for (int round = 0; round < 20; ++round) {
    CancellationToken root;
    std::atomic<int> unsound{0};
    std::atomic<bool> cancel_returned{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          // Read before the child is made. If true, the cancel had returned by then, so both the
          // token and the callback must show it at once. If false, the cancel may fall anywhere in
          // this round, and nothing can be asserted.
          const bool after = cancel_returned;
          auto c = root.child();
          auto gc = c.child();
          std::atomic<bool> fired{false};
          CancelCallback cb{gc, [&] { fired = true; }};
          if (after && (!gc.is_cancelled() || !fired)) ++unsound;
        }
      });
    }
    // Gives the threads time to get into their loops, so that the cancel tends to land among
    // children being made and dropped.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    root.cancel();
    // Set only after `cancel` has returned; set earlier, it would make the check in the threads
    // claim too much.
    cancel_returned = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(unsound, 0);
  }
}

}  // namespace
}  // namespace trelvon::task_kit
