/*
 * Checks the queues, the one-shot channel and the room callback: which outcome a call reports, who
 * owns an item after a failure, and which event wakes a sleeper. An item that was accepted is
 * still delivered after a close, while a refused or interrupted one goes back to its sender.
 * Blocking cases use a second thread, with short sleeps or a manual clock to let it fall asleep
 * first. The stress tests look for lost, repeated or reordered items, and a stall shows up as a
 * timed-out receive.
 */
#include <trelvon/task_kit/oneshot.hpp>
#include <trelvon/task_kit/queue.hpp>
#include <trelvon/task_kit/select.hpp>

#include "test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace trelvon::task_kit {
namespace {

using namespace std::chrono_literals;
using testing::failure_of;

TEST(Queue, ReceiverCloseRefusesSendsAndKeepsBufferedItems) {
  auto [tx, rx] = bounded_queue<int>(4);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.send(2));
  rx.close();

  auto refused = tx.try_send(3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Failure::closed);
  EXPECT_EQ(refused.error().item, 3) << "a refused item is handed back";
  EXPECT_EQ(refused.error().message(), "channel closed");
  // Two of the four slots are free, so it is the close and not a lack of room that refuses this.
  // The blocking send reports it without waiting.
  auto refused_blocking = tx.send(4);
  ASSERT_FALSE(refused_blocking);
  EXPECT_EQ(refused_blocking.error().kind, Failure::closed);
  EXPECT_TRUE(tx.is_closed());

  // Both ways of receiving first drain what was accepted before the close, and report `closed`
  // only once nothing is left.
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(failure_of(rx.recv()), Failure::closed);
  EXPECT_EQ(failure_of(rx.try_recv()), Failure::closed);
}

TEST(Queue, ClosesForTheReceiverWhenTheLastSenderIsGone) {
  auto [tx, rx] = unbounded_queue<int>();
  auto tx2 = tx;
  ASSERT_TRUE(tx.try_send(1));
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(failure_of(rx.recv(Deadline::after(10ms))), Failure::timed_out)
      << "one sender is left, so the queue is still open";

  ASSERT_TRUE(tx2.try_send(2));
  // The sleep lets the second receive below fall asleep on an empty queue, so that dropping the
  // last sender has to wake it.
  std::thread last([s = std::move(tx2)]() mutable {
    std::this_thread::sleep_for(10ms);
    auto gone = std::move(s);
  });
  EXPECT_EQ(rx.recv(), 2) << "buffered items outlive their sender";
  EXPECT_EQ(failure_of(rx.recv()), Failure::closed) << "a blocked receive wakes on the close";
  last.join();
}

TEST(Queue, TrySendReportsFullAndGaugesCount) {
  auto [tx, rx] = bounded_queue<int>(2);
  EXPECT_EQ(tx.free_permits(), 2u);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  auto full = tx.try_send(3);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, Failure::full);
  EXPECT_EQ(full.error().message(), "channel full");
  EXPECT_EQ(full.error().item, 3);
  EXPECT_EQ(tx.len(), 2u);
  EXPECT_EQ(rx.len(), 2u);
  EXPECT_EQ(tx.free_permits(), 0u);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(tx.free_permits(), 1u);
  EXPECT_EQ(rx.try_recv(), 2);
  // A sender still exists, so an empty queue reports `empty` and not `closed`.
  EXPECT_EQ(failure_of(rx.try_recv()), Failure::empty);
}

// Each case sets just one of the two flags, so the expected failure has a single possible cause.
struct InterruptCase {
  const char* name;
  bool cancel;    // cancel the token while waiting
  bool deadline;  // give a short deadline
  Failure expected;
};

TEST(Queue, BlockedSendAndReceiveAreInterrupted) {
  const InterruptCase cases[] = {
      {"token", true, false, Failure::cancelled},
      {"deadline", false, true, Failure::timed_out},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Items are move-only, so the pointer checked after a failed send must be the very one that
    // was passed in, not a copy.
    auto [tx, rx] = bounded_queue<std::unique_ptr<int>>(1);
    // Fills the only slot, so the next send has to wait.
    ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));
    CancellationToken token;
    const auto start = SteadyClock::now();  // before the deadline and the canceller start
    const Deadline deadline = c.deadline ? Deadline::after(20ms) : Deadline::never();
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([&] {
        std::this_thread::sleep_for(20ms);
        token.cancel();
      });
    }
    auto sent = tx.send(std::make_unique<int>(2), token, deadline);
    EXPECT_GE(SteadyClock::now() - start, 20ms) << "returned before it was interrupted";
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, c.expected);
    ASSERT_NE(sent.error().item, nullptr);
    EXPECT_EQ(*sent.error().item, 2) << "an interrupted send hands the item back";
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(rx.len(), 1u) << "an interrupted send queued nothing";

    // Empties the queue, so that the receive below has to wait in its turn.
    ASSERT_EQ(*rx.recv().value(), 1);
    // A fresh token: in the first case the other one is already cancelled and would end the
    // receive without a wait.
    CancellationToken token2;
    if (c.cancel) {
      canceller = std::thread([&] {
        std::this_thread::sleep_for(20ms);
        token2.cancel();
      });
    }
    auto got = rx.recv(token2, c.deadline ? Deadline::after(20ms) : Deadline::never());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.expected);
    if (canceller.joinable()) canceller.join();
  }
}

TEST(Queue, ReadyItemWinsOverCancelledToken) {
  auto [tx, rx] = bounded_queue<int>(1);
  CancellationToken cancelled;
  cancelled.cancel();
  ASSERT_TRUE(tx.send(1, cancelled)) << "room is there: cancellation only interrupts waiting";
  EXPECT_EQ(rx.recv(cancelled), 1);
  // With the queue now empty the receive would have to wait, and only then does the cancelled
  // token count.
  EXPECT_EQ(failure_of(rx.recv(cancelled)), Failure::cancelled);
}

TEST(Queue, BlockedSenderProceedsWhenRoomFreesAndFailsWhenClosed) {
  auto [tx, rx] = bounded_queue<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  // The thread gets a copy of the sender and the test keeps its own, so the failure in the thread
  // can come only from `rx.close()`.
  std::thread sender([tx = tx] {
    EXPECT_TRUE(tx.send(2)) << "blocked until the receiver takes 1";
    auto after_close = tx.send(3);  // blocks on the full queue until the close
    ASSERT_FALSE(after_close);
    EXPECT_EQ(after_close.error().kind, Failure::closed);
  });
  EXPECT_EQ(rx.recv(), 1);
  while (rx.len() == 0) std::this_thread::yield();
  // The loop above has seen item 2 arrive, so the queue is full again; the pause lets the sender
  // block on item 3. Should it be late, it meets a closed queue and gets the same result.
  std::this_thread::sleep_for(10ms);
  rx.close();
  sender.join();
  EXPECT_EQ(rx.recv(), 2) << "the buffered item is still drained after the close";
  EXPECT_EQ(failure_of(rx.recv()), Failure::closed);
}

TEST(Queue, DroppingTheReceiverDestroysBufferedItemsAndFailsTheirReplies) {
  // The items are themselves reply senders. One left in the buffer when the receiver goes must be
  // destroyed, or whoever waits for its reply would wait on.
  auto [tx, rx] = unbounded_queue<OneshotSender<int>>();
  auto [reply_tx, reply_rx] = oneshot<int>();
  ASSERT_TRUE(tx.try_send(std::move(reply_tx)));
  { auto gone = std::move(rx); }
  EXPECT_EQ(failure_of(reply_rx.recv(Deadline::after(1s))), Failure::closed);
  EXPECT_EQ(tx.try_send(OneshotSender<int>{}).error().kind, Failure::closed);
}

TEST(RoomCallback, FiresOnceWhenRoomFreesOrTheQueueCloses) {
  auto [tx, rx] = bounded_queue<int>(1);
  int fired = 0;
  {
    RoomCallback<int> not_needed{tx, [&] { ++fired; }};
    EXPECT_FALSE(not_needed.armed()) << "room exists: retry try_send instead";
  }
  ASSERT_TRUE(tx.try_send(1));
  RoomCallback<int> cb{tx, [&] { ++fired; }};
  ASSERT_TRUE(cb.armed());
  EXPECT_EQ(fired, 0);
  // The receive that frees the slot runs the callback before it returns, so the plain counter can
  // be checked right after.
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(fired, 1);
  // Fills and drains the queue a second time with the same registration still alive; the count
  // must not move.
  ASSERT_TRUE(tx.try_send(2));
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(fired, 1) << "fires once";

  ASSERT_TRUE(tx.try_send(3));
  int on_close = 0;
  RoomCallback<int> closing{tx, [&] { ++on_close; }};
  ASSERT_TRUE(closing.armed());
  rx.close();
  EXPECT_EQ(on_close, 1);

  auto [tx2, rx2] = bounded_queue<int>(1);
  ASSERT_TRUE(tx2.try_send(1));
  int never = 0;
  {
    // The queue is full, so this registration is armed and would fire on the receive below if it
    // were not destroyed first.
    RoomCallback<int> dropped{tx2, [&] { ++never; }};
  }
  EXPECT_EQ(rx2.recv(), 1);
  EXPECT_EQ(never, 0) << "nothing fires after the registration is destroyed";
}

TEST(RoomCallback, ReactorStyleProducerLosesNothing) {
  // A producer that never blocks: try_send, and on full wait for the room callback.
  constexpr int total = 20000;
  auto [tx, rx] = bounded_queue<int>(8);
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < total;) {
      auto r = tx.try_send(i);
      if (r) {
        ++i;
        continue;
      }
      // The receiver lives until the end, so lack of room is the only failure that can occur here.
      ASSERT_EQ(r.error().kind, Failure::full);
      std::atomic<bool> room{false};
      RoomCallback<int> cb{tx, [&] { room = true; }};
      // Room appeared between the failed send and the registration. No callback will come for it,
      // so waiting would hang; the same `i` is tried again.
      if (!cb.armed()) continue;
      while (!room) std::this_thread::yield();
    }
  });
  // Checks for loss, repeats and order at once: the n-th item received must be n.
  for (int i = 0; i < total; ++i) ASSERT_EQ(rx.recv(), i);
  producer.join();
  // The producer's lambda owned the only sender, so its end closes the queue.
  EXPECT_EQ(failure_of(rx.recv()), Failure::closed);
}

TEST(Queue, ManyProducersDeliverEveryItemOnceInPerProducerOrder) {
  // A taken item wakes one blocked sender, and each sender leaving the wait wakes the next while
  // a slot is free: a slot left free with every sender asleep stalls the patient producers, which
  // the receiver's bounded wait turns into a failure. Impatient producers give up their waits
  // (200 us) and send again, so senders often leave without sending.
  struct Case {
    const char* name;
    std::size_t capacity;
    int producers;
    int per_producer;
    bool half_impatient;
  };
  const Case cases[] = {
      {"six producers, room for 16", 16, 6, 5000, false},
      {"32 producers, room for one", 1, 32, 500, false},
      {"32 producers, room for 2, half of them impatient", 2, 32, 500, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = bounded_queue<std::pair<int, int>>(c.capacity);
    std::vector<std::thread> threads;
    for (int p = 0; p < c.producers; ++p) {
      // Picks the odd-numbered producers, 16 of the 32.
      const bool impatient = c.half_impatient && p % 2 == 1;
      threads.emplace_back([p, impatient, n = c.per_producer, tx = tx] {
        for (int i = 0; i < n; ++i) {
          if (!impatient) {
            ASSERT_TRUE(tx.send({p, i}));
            continue;
          }
          while (true) {
            // A send that timed out has queued nothing, so repeating the same pair cannot deliver
            // it twice.
            auto sent = tx.send({p, i}, Deadline::after(std::chrono::microseconds(200)));
            if (sent) break;
            ASSERT_EQ(sent.error().kind, Failure::timed_out);
          }
        }
      });
    }
    { auto mine = std::move(tx); }
    // The index expected next from each producer. Items of different producers may mix freely, but
    // those of one must arrive as 0, 1, 2 and so on.
    std::vector<int> next(c.producers, 0);
    int count = 0;
    while (true) {
      // The queue closes when the last producer ends, because the test's own sender is already
      // gone. Ten seconds without an item therefore mean a stall, not the normal end.
      auto item = rx.recv(Deadline::after(std::chrono::seconds(10)));
      if (!item) {
        ASSERT_EQ(item.error().kind, Failure::closed) << "stalled after " << count << " items";
        break;
      }
      ASSERT_EQ(item->second, next[item->first]) << "producer " << item->first;
      ++next[item->first];
      ++count;
    }
    // The totals are 30000 items for the first case (6 times 5000) and 16000 for the other two (32
    // times 500).
    EXPECT_EQ(count, c.producers * c.per_producer);
    for (auto& t : threads) t.join();
  }
}

// A manual clock that counts how often a thread parked on it and runs `before_first_park` on
// that thread just before its first park, once it is registered where senders notify it: a
// send there that wakes it makes the park return at once, and the thread parks a second time.
class ScriptedClock final : public Clock {
 public:
  TimePoint now() const override { return inner.now(); }
  void park_until(detail::Waiter& waiter, TimePoint until) const override {
    // The count goes up before the real park, and the hook sees 0 only the first time, so a second
    // park does not send the items again.
    if (parks++ == 0 && before_first_park) before_first_park();
    inner.park_until(waiter, until);
  }
  std::uint64_t add_timer(TimePoint at, const CancellationToken& token) const override {
    return inner.add_timer(at, token);
  }
  void remove_timer(std::uint64_t id) const override { inner.remove_timer(id); }

  ManualClock inner;
  std::function<void()> before_first_park;
  // Mutable because the clock interface parks through a const method.
  mutable std::atomic<int> parks{0};
};

TEST(Queue, WaitLenSleepsUntilTheCountTheDeadlineOrTheEnd) {
  enum class Then : std::uint8_t { third_item, senders_gone, deadline };
  struct Case {
    const char* name;
    int sent;   // items sent while the receiver waits for 3
    Then then;  // what ends the wait
    bool want;
    // Items in the queue afterwards: 2 sent plus the third make 3, the deadline case keeps its 2,
    // and the ended queue keeps its 1.
    std::size_t left;
  };
  const Case cases[] = {
      {"the third item ends the wait", 2, Then::third_item, true, 3},
      {"two items sleep until the deadline", 2, Then::deadline, false, 2},
      {"the queue's end ends the wait", 1, Then::senders_gone, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = unbounded_queue<int>();
    ScriptedClock clock;
    // Captures the sender by reference. A copy held by this hook would keep the queue open when
    // the test replaces `tx` to drop the last sender.
    clock.before_first_park = [&, &tx = tx] {
      for (int i = 0; i < c.sent; ++i) ASSERT_TRUE(tx.try_send(i));
    };
    std::atomic<int> result{-1};
    std::thread receiver(
        [&, &rx = rx] { result = rx.wait_len(3, Deadline::at(clock.now() + 5ms), clock) ? 1 : 0; });
    // The thread is listed as parked only after the hook has run, so from here on the first
    // `c.sent` items are in the queue and the receiver is asleep.
    ASSERT_TRUE(clock.inner.wait_for_parked(1));
    switch (c.then) {
      case Then::third_item:
        ASSERT_TRUE(tx.try_send(2));
        break;
      case Then::senders_gone:
        tx = Sender<int>();
        break;
      case Then::deadline:
        // Moves the clock exactly onto the deadline, 5 ms after the receiver read it; a deadline
        // counts as passed when the clock equals it.
        clock.inner.advance(5ms);
        break;
    }
    receiver.join();
    EXPECT_EQ(result, c.want ? 1 : 0);
    // A send too few would notify the registered waiter, its park would return at once, and the
    // thread would park again, making this 2.
    EXPECT_EQ(clock.parks, 1) << "a send below the count woke the receiver";
    EXPECT_EQ(rx.len(), c.left) << "the wait takes nothing";
  }
  // After such a wait a receiver parked for one item is woken by a single send again.
  auto [tx, rx] = unbounded_queue<int>();
  // Times out waiting for two items. If that count stayed behind in the queue, the single send
  // below would not wake the receiver.
  EXPECT_FALSE(rx.wait_len(2, Deadline::after(1ms)));
  ManualClock clock;
  CancellationToken received;
  std::thread receiver([&, &rx = rx] {
    (void)select(Bias::fixed, Deadline::at(clock.now() + 1h), clock,
                 on_recv(rx, [&](tl::expected<int, WaitError> r) {
                   if (r == 7) received.cancel();
                 }));
  });
  ASSERT_TRUE(clock.wait_for_parked(1));
  ASSERT_TRUE(tx.try_send(7));
  // Measured on the real clock, since the manual one stands still: within these ten seconds only
  // the send can wake the receiver.
  const bool woken = received.wait(Deadline::after(10s));
  // One hour is just the deadline given to `select`, so the receiver returns and the join cannot
  // hang.
  if (!woken) clock.advance(1h);  // lets the receiver go; the check below fails
  receiver.join();
  EXPECT_TRUE(woken);
}

TEST(Oneshot, DeliversOnceAndReportsADroppedSender) {
  auto [tx, rx] = oneshot<std::string>();
  EXPECT_EQ(failure_of(rx.try_recv()), Failure::empty);
  std::thread replier([tx = std::move(tx)]() mutable { ASSERT_TRUE(tx.send("done")); });
  EXPECT_EQ(rx.recv(), "done");
  // The channel carries one value, so once it is taken the receiver sees the end instead of
  // waiting for another.
  EXPECT_EQ(failure_of(rx.recv()), Failure::closed) << "the one value is taken";
  replier.join();

  auto [tx2, rx2] = oneshot<int>();
  // Destroys the sender without a value while the receiver is probably already waiting; that wait
  // must end with `closed`.
  std::thread dropper([tx = std::move(tx2)]() mutable {
    std::this_thread::sleep_for(10ms);
    auto gone = std::move(tx);
  });
  EXPECT_EQ(failure_of(rx2.recv()), Failure::closed);
  dropper.join();

  auto [tx3, rx3] = oneshot<int>();
  { auto gone = std::move(rx3); }
  EXPECT_TRUE(tx3.is_closed());
  // The receiver is gone, so the send fails and returns the value to the caller.
  auto refused = tx3.send(5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().item, 5);

  auto [tx4, rx4] = oneshot<int>();
  CancellationToken token;
  token.cancel();
  // Neither a cancelled nor a timed-out wait uses up the receiver: the value sent afterwards still
  // arrives through it.
  EXPECT_EQ(failure_of(rx4.recv(token)), Failure::cancelled);
  EXPECT_EQ(failure_of(rx4.recv(Deadline::after(5ms))), Failure::timed_out);
  ASSERT_TRUE(tx4.send(4));
  EXPECT_EQ(rx4.recv(token), 4) << "a delivered value wins over a cancelled token";
}

}  // namespace
}  // namespace trelvon::task_kit
