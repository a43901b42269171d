#include <trelvon/task_kit/select.hpp>
#include <trelvon/task_kit/watch.hpp>

#include "test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace trelvon::task_kit {
namespace {

using namespace std::chrono_literals;
using testing::failure_of;

TEST(Select, FixedBiasTakesOnlyFromTheFirstReadySource) {
  auto [tx_a, rx_a] = unbounded_queue<int>();
  auto [tx_b, rx_b] = unbounded_queue<int>();
  ASSERT_TRUE(tx_a.try_send(1));
  ASSERT_TRUE(tx_b.try_send(2));
  int got = 0;
  auto which = select(Bias::fixed, Deadline::never(),
                      on_recv(rx_a, [&](tl::expected<int, WaitError> v) { got = v.value(); }),
                      on_recv(rx_b, [&](tl::expected<int, WaitError> v) { got = v.value(); }));
  EXPECT_EQ(which, 0u);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(rx_b.len(), 1u) << "the other source kept its item";
}

TEST(Select, RandomBiasReachesEverySource) {
  Notify a;
  Notify b;
  std::set<std::size_t> seen;
  for (int i = 0; i < 200 && seen.size() < 2; ++i) {
    a.notify_one();
    b.notify_one();
    auto which =
        select(Bias::random, Deadline::never(), on_notified(a, [] {}), on_notified(b, [] {}));
    ASSERT_TRUE(which);
    seen.insert(*which);
    (void)a.try_take();
    (void)b.try_take();
  }
  EXPECT_EQ(seen.size(), 2u);
}

TEST(Select, DeadlineTakesNothing) {
  auto [tx, rx] = unbounded_queue<int>();
  Notify n;
  CancellationToken token;
  bool ran = false;
  const auto start = SteadyClock::now();
  auto which =
      select(Bias::fixed, Deadline::after(20ms), on_recv(rx, [&](auto) { ran = true; }),
             on_notified(n, [&] { ran = true; }), on_cancelled(token, [&] { ran = true; }));
  EXPECT_FALSE(which);
  EXPECT_FALSE(ran);
  EXPECT_GE(SteadyClock::now() - start, 20ms);
}

TEST(Select, WakesOnEachKindOfSource) {
  struct Case {
    const char* name;
    std::size_t expected;
  };
  const Case cases[] = {{"queue item", 0}, {"reply", 1}, {"notify", 2}, {"token", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = unbounded_queue<int>();
    auto [reply_tx, reply_rx] = oneshot<int>();
    Notify n;
    CancellationToken token;
    std::thread trigger([&] {
      std::this_thread::sleep_for(10ms);
      switch (c.expected) {
        case 0:
          ASSERT_TRUE(tx.try_send(7));
          break;
        case 1:
          ASSERT_TRUE(reply_tx.send(8));
          break;
        case 2:
          n.notify_one();
          break;
        default:
          token.cancel();
      }
    });
    int value = 0;
    auto which =
        select(Bias::fixed, Deadline::after(10s),
               on_recv(rx, [&](tl::expected<int, WaitError> v) { value = v.value(); }),
               on_reply(reply_rx, [&](tl::expected<int, WaitError> v) { value = v.value_or(-1); }),
               on_notified(n, [] {}), on_cancelled(token, [] {}));
    trigger.join();
    EXPECT_EQ(which, c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(value, 7);
    }
    if (c.expected == 1) {
      EXPECT_EQ(value, 8);
    }
  }
}

TEST(Select, FinishedSourcesAreReadyWithClosed) {
  auto [tx, rx] = unbounded_queue<int>();
  auto [reply_tx, reply_rx] = oneshot<int>();
  { auto gone = std::move(tx); }
  { auto gone = std::move(reply_tx); }
  Failure queue_end = Failure::empty;
  Failure reply_end = Failure::empty;
  EXPECT_EQ(
      select(Bias::fixed, Deadline::never(),
             on_recv(rx, [&](tl::expected<int, WaitError> v) { queue_end = v.error().kind; })),
      0u);
  EXPECT_EQ(select(Bias::fixed, Deadline::never(),
                   on_reply(reply_rx,
                            [&](tl::expected<int, WaitError> v) { reply_end = v.error().kind; })),
            0u);
  EXPECT_EQ(queue_end, Failure::closed);
  EXPECT_EQ(reply_end, Failure::closed);
}

TEST(Select, LosesNothingUnderHeavyConcurrency) {
  // Producers feed three queues and a notify while a consumer selects with random bias and
  // deadlines short enough to expire often. Every item is received exactly once, counting
  // what is drained after the producers end; every notify round is seen at least once.
  constexpr int queues = 3;
  constexpr int producers_per_queue = 3;
  constexpr int per_producer = 3000;
  std::vector<Sender<int>> senders;
  std::vector<Receiver<int>> receivers;
  for (int q = 0; q < queues; ++q) {
    auto [tx, rx] = bounded_queue<int>(4);
    senders.push_back(std::move(tx));
    receivers.push_back(std::move(rx));
  }
  // Pokes are counted under a lock together with the count at the consumer's last take, so
  // the end state can say whether a poke sent after that take is still stored.
  Notify poke;
  std::mutex poke_mutex;
  int pokes_sent = 0;
  int pokes_taken = 0;
  int sent_at_last_take = 0;
  std::vector<std::thread> producers;
  for (int q = 0; q < queues; ++q) {
    for (int p = 0; p < producers_per_queue; ++p) {
      producers.emplace_back([&, q, p, tx = senders[q]] {
        for (int i = 0; i < per_producer; ++i) {
          const int id = (q * producers_per_queue + p) * per_producer + i;
          ASSERT_TRUE(tx.send(id));
          if (i % 100 == 0) {
            std::lock_guard lock(poke_mutex);
            poke.notify_one();
            ++pokes_sent;
          }
        }
      });
    }
  }
  senders.clear();
  std::vector<char> seen(queues * producers_per_queue * per_producer, 0);
  int duplicates = 0;
  auto take = [&](tl::expected<int, WaitError> v) {
    if (!v) return;
    if (seen[*v]++) ++duplicates;
  };
  int open = queues;
  std::vector<bool> finished(queues, false);
  auto took_poke = [&] {
    std::lock_guard lock(poke_mutex);
    ++pokes_taken;
    sent_at_last_take = pokes_sent;
  };
  while (open > 0) {
    auto mark = [&](int q) {
      return [&, q](tl::expected<int, WaitError> v) {
        if (!v) {
          finished[q] = true;
          --open;
          return;
        }
        take(std::move(v));
      };
    };
    // A finished queue is replaced by a fresh, never-ready one so the select does not spin on it.
    auto [idle_tx, idle_rx] = unbounded_queue<int>();
    auto& r0 = finished[0] ? idle_rx : receivers[0];
    auto& r1 = finished[1] ? idle_rx : receivers[1];
    auto& r2 = finished[2] ? idle_rx : receivers[2];
    (void)select(Bias::random, Deadline::after(std::chrono::microseconds(50)), on_recv(r0, mark(0)),
                 on_recv(r1, mark(1)), on_recv(r2, mark(2)), on_notified(poke, took_poke));
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(duplicates, 0);
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << "item " << i;
  // A permit is taken only after a poke stored it, and a poke after the last take is kept.
  const bool stored = poke.try_take();
  EXPECT_EQ(pokes_sent, queues * producers_per_queue * (per_producer / 100));
  EXPECT_GE(pokes_taken, 1);
  EXPECT_LE(pokes_taken, pokes_sent);
  if (pokes_sent > sent_at_last_take) {
    EXPECT_TRUE(stored) << "a poke sent after the last take was lost";
  }
}

// An item whose move throws on the threads that ask for it: a receiving thread fails inside
// its wait while the sending thread moves the item freely.
thread_local bool moves_throw_here = false;
struct Fragile {
  int v = 0;
  explicit Fragile(int x) : v(x) {}
  Fragile(Fragile&& other) : v(other.v) {
    if (moves_throw_here) throw std::runtime_error("move failed");
  }
  Fragile& operator=(Fragile&& other) {
    if (moves_throw_here) throw std::runtime_error("move failed");
    v = other.v;
    return *this;
  }
};

TEST(Wait, AThrowingPollLeavesNoWaiterBehind) {
  std::mutex mutex;
  detail::WaitList list;
  CancellationToken token;
  EXPECT_THROW((void)detail::block_on(mutex, list, &token, Deadline::never(),
                                      []() -> bool { throw std::runtime_error("poll failed"); }),
               std::runtime_error);
  EXPECT_TRUE(list.empty()) << "the source still holds the waiter";
  token.cancel();  // a node left linked would fire into a frame that is gone
}

TEST(Select, AThrowingSourceLeavesNoWaiterBehind) {
  ManualClock clock;
  auto [tx, rx] = unbounded_queue<Fragile>();
  Notify n;
  CancellationToken token;
  std::thread selecting([&] {
    moves_throw_here = true;
    EXPECT_THROW(select(Bias::fixed, Deadline::after(1h, clock), clock, on_recv(rx, [](auto) {}),
                        on_notified(n, [] {}), on_cancelled(token, [] {})),
                 std::runtime_error);
  });
  ASSERT_TRUE(clock.wait_for_parked(1)) << "the select waits on every source";
  ASSERT_TRUE(tx.try_send(Fragile{1}));
  selecting.join();
  // Every source goes on working without waking the waiter that is gone; the item whose move
  // failed is still there.
  n.notify_one();
  token.cancel();
  ASSERT_TRUE(tx.try_send(Fragile{2}));
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->v, 1);
  auto second = rx.try_recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->v, 2);
}

TEST(Notify, StoresOnePermit) {
  Notify n;
  n.notify_one();
  n.notify_one();
  EXPECT_TRUE(n.wait(Deadline::after(1s)));
  EXPECT_EQ(failure_of(n.wait(Deadline::after(5ms))), Failure::timed_out)
      << "two notifications before a wait store a single permit";
  std::thread later([&] {
    std::this_thread::sleep_for(10ms);
    n.notify_one();
  });
  EXPECT_TRUE(n.wait());
  later.join();
  CancellationToken token;
  token.cancel();
  EXPECT_EQ(failure_of(n.wait(token)), Failure::cancelled);
}

TEST(Watch, ReadersSeeTheLatestValueAndWaitForChanges) {
  auto [tx, rx] = watch<int>(0);
  auto other = tx.subscribe();
  EXPECT_EQ(failure_of(rx.changed(Deadline::after(5ms))), Failure::timed_out)
      << "a new reader has seen the current value";
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  EXPECT_TRUE(rx.changed());
  EXPECT_EQ(rx.borrow(), 2) << "intermediate values may be skipped";
  EXPECT_EQ(failure_of(rx.changed(Deadline::after(5ms))), Failure::timed_out);
  EXPECT_EQ(other.borrow_and_update(), 2);

  std::thread writer([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(tx.send(3));
  });
  EXPECT_TRUE(rx.changed());
  EXPECT_EQ(rx.borrow(), 3);
  writer.join();
  EXPECT_EQ(failure_of(rx.changed()), Failure::closed) << "sender gone, nothing new";
  EXPECT_TRUE(other.changed()) << "an unseen last value is still reported before closed";
  EXPECT_EQ(failure_of(other.changed()), Failure::closed);
}

TEST(Watch, AMovedFromSenderRefusesToSend) {
  auto [tx, rx] = watch<int>(0);
  WatchSender<int> owner = std::move(tx);
  auto refused = tx.send(5);  // NOLINT(bugprone-use-after-move)
  ASSERT_FALSE(refused) << "a moved-from sender publishes to nobody";
  EXPECT_EQ(refused.error().kind, Failure::closed);
  EXPECT_EQ(refused.error().item, 5) << "the value is handed back";
  EXPECT_EQ(rx.borrow(), 0);
  ASSERT_TRUE(owner.send(6));
  EXPECT_EQ(rx.borrow(), 6);
}

TEST(Watch, ReadersSubscribeWhileTheSenderPublishes) {
  // Checked under ThreadSanitizer: a new reader takes the version it has seen under the lock.
  // Every reader starts at a value no older than the one published before it subscribed.
  auto [tx, rx] = watch<int>(0);
  std::atomic<int> published{0};
  std::atomic<bool> done{false};
  std::thread writer([&tx, &published, &done] {
    for (int i = 1; !done; ++i) {
      ASSERT_TRUE(tx.send(i));
      published = i;
    }
  });
  while (published == 0) std::this_thread::yield();
  for (int i = 0; i < 2000; ++i) {
    const int before = published;
    auto reader = tx.subscribe();
    EXPECT_GE(reader.borrow(), before);
    // Compares against the version the reader took when it subscribed.
    EXPECT_NE(failure_of(reader.changed(Deadline::after(-1s))), Failure::closed);
  }
  done = true;
  writer.join();
}

}  // namespace
}  // namespace trelvon::task_kit
