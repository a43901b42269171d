#include <trelvon/batcher/batcher.hpp>
#include <trelvon/batcher/strategy.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <new>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace trelvon::batcher {
namespace {

using namespace std::chrono_literals;
namespace tk = task_kit;

using Item = std::pair<int, std::string>;  // key, payload
using Reply = std::string;
using Sub = Submission<Item, Reply>;

// Records every flush; answers each input with "<payload>@<batch number>".
struct Recorder {
  std::mutex mutex;
  std::vector<std::vector<Item>> batches;

  auto flush() {
    return [this](std::vector<Item>&& inputs) {
      std::lock_guard lock(mutex);
      std::vector<Reply> out;
      for (const auto& in : inputs) out.push_back(in.second + "@" + std::to_string(batches.size()));
      batches.push_back(std::move(inputs));
      return out;
    };
  }
  std::vector<std::size_t> sizes() {
    std::lock_guard lock(mutex);
    std::vector<std::size_t> s;
    for (const auto& b : batches) s.push_back(b.size());
    return s;
  }
};

struct Queue {
  explicit Queue(std::size_t capacity) {
    auto [t, r] = tk::bounded_queue<Sub>(capacity);
    tx = std::move(t);
    rx = std::move(r);
  }
  // Puts an item on the intake without waiting; returns where its reply arrives.
  tk::OneshotReceiver<Reply> enqueue(int key, std::string payload) {
    auto [reply_tx, reply_rx] = tk::oneshot<Reply>();
    EXPECT_TRUE(tx.try_send(Sub{{key, std::move(payload)}, std::move(reply_tx)}).has_value());
    return std::move(reply_rx);
  }
  tk::Sender<Sub> tx;
  tk::Receiver<Sub> rx;
};

// The bytes an item carries: its payload's.
std::size_t payload_bytes(const Item& item) {
  return item.second.size();
}

struct KeyOf {
  int operator()(const Item& i) const { return i.first; }
};

TEST(Batcher, BatchBoundariesBySizeAndDelay) {
  struct Case {
    const char* name;
    std::size_t max;
    int queued;                             // items queued before the batcher starts
    std::vector<std::size_t> before_timer;  // flushes that happen without time passing
    std::vector<std::size_t> after_timer;   // all flushes once the delay has passed
  };
  const Case cases[] = {
      {"max 1 flushes each item at once", 1, 3, {1, 1, 1}, {1, 1, 1}},
      {"full batches close at once, the rest waits for the delay", 4, 10, {4, 4}, {4, 4, 2}},
      {"a single item waits for the delay", 8, 1, {}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tk::ManualClock clock;
    Recorder rec;
    Queue q(64);
    std::vector<tk::OneshotReceiver<Reply>> replies;
    for (int i = 0; i < c.queued; ++i) replies.push_back(q.enqueue(i, "p" + std::to_string(i)));
    tk::CancellationToken shutdown;
    std::thread task([&] {
      run(std::move(q.rx), Settings{c.max, 5ms}, WriteStrategy<Item, Reply>{}, rec.flush(),
          payload_bytes, shutdown, clock);
    });
    // The batcher parks on the clock only while a batch waits for its timer.
    if (c.before_timer.size() != c.after_timer.size()) {
      ASSERT_TRUE(clock.wait_for_parked(1));
      EXPECT_EQ(rec.sizes(), c.before_timer);
      clock.advance(4ms);
      EXPECT_EQ(rec.sizes(), c.before_timer) << "flushed before its delay";
      clock.advance(1ms);
    }
    for (auto& r : replies) ASSERT_TRUE(r.recv().has_value());
    EXPECT_EQ(rec.sizes(), c.after_timer);
    shutdown.cancel();
    task.join();
  }
}

// Runs a batcher over `sizes` (payloads of those many bytes, all queued before it starts, the
// intake then closed) and returns the flushed batches' sizes; every item must be answered from
// its own batch, in order.
std::vector<std::size_t> batches_by_bytes(const std::vector<std::size_t>& sizes, std::size_t max,
                                          std::size_t max_bytes) {
  Recorder rec;
  Queue q(sizes.size() + 1);
  std::vector<tk::OneshotReceiver<Reply>> replies;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    replies.push_back(q.enqueue(static_cast<int>(i), std::string(sizes[i], 'x')));
  }
  q.tx = {};
  Settings settings{max, 1h};
  settings.max_bytes = max_bytes;
  run(std::move(q.rx), settings, WriteStrategy<Item, Reply>{}, rec.flush(), payload_bytes,
      tk::CancellationToken{});
  std::size_t at = 0;
  for (std::size_t b = 0; b < rec.batches.size(); ++b) {
    for (const Item& item : rec.batches[b]) {
      EXPECT_EQ(item.first, static_cast<int>(at)) << "out of order";
      EXPECT_EQ(replies[at].recv().value(), item.second + "@" + std::to_string(b));
      ++at;
    }
  }
  EXPECT_EQ(at, sizes.size()) << "an item was not flushed";
  return rec.sizes();
}

TEST(Batcher, BatchClosesBeforeAnItemWouldTakeItPastItsBytes) {
  struct Case {
    const char* name;
    std::size_t max;
    std::size_t max_bytes;
    std::vector<std::size_t> sizes;
    std::vector<std::size_t> batches;  // items per flush
  };
  const Case cases[] = {
      {"items that sum to the bound share a batch", 8, 10, {4, 6, 1}, {2, 1}},
      {"an item exactly at the bound fills its batch", 8, 10, {10, 1, 10}, {1, 1, 1}},
      {"one byte over the bound opens the next batch", 8, 10, {4, 7, 3}, {1, 2}},
      {"an item larger than the bound goes alone", 8, 10, {3, 25, 3, 3}, {1, 1, 2}},
      {"the largest first, then the small ones together", 8, 10, {1000, 1, 1, 1}, {1, 3}},
      {"the count still closes a batch of small items", 2, 10, {1, 1, 1, 1, 1}, {2, 2, 1}},
      {"empty payloads are bounded by the count alone", 8, 10, {0, 0, 0, 10, 0}, {5}},
      {"a bound of one byte", 8, 1, {1, 0, 1, 2, 0}, {2, 1, 1, 1}},
      {"a bound of no byte still moves every item", 8, 0, {0, 3, 0, 0}, {1, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(batches_by_bytes(c.sizes, c.max, c.max_bytes), c.batches);
  }
}

// Mixed sizes from a fixed seed: every batch holds at most `max` items and, but for a single
// item, at most `max_bytes`; and each closed only when full by count or when the next item did
// not fit.
TEST(Batcher, GeneratedSizesGiveFullBatchesWithinTheirBytes) {
  std::mt19937_64 rng(20261217);
  for (int round = 0; round < 60; ++round) {
    const std::size_t max = 1 + rng() % 12;
    const std::size_t max_bytes = rng() % 4096;
    std::vector<std::size_t> sizes(1 + rng() % 80);
    for (auto& size : sizes) {
      switch (rng() % 4) {
        case 0:
          size = 0;
          break;
        case 1:
          size = rng() % 64;
          break;
        case 2:
          size = rng() % (max_bytes + 1);
          break;
        default:
          size = rng() % (3 * max_bytes + 2);
          break;
      }
    }
    SCOPED_TRACE("round " + std::to_string(round) + ", max " + std::to_string(max) +
                 ", max_bytes " + std::to_string(max_bytes));
    const auto batches = batches_by_bytes(sizes, max, max_bytes);
    std::size_t at = 0;
    for (std::size_t b = 0; b < batches.size(); ++b) {
      std::size_t bytes = 0;
      for (std::size_t i = at; i < at + batches[b]; ++i) bytes += sizes[i];
      ASSERT_GE(batches[b], 1u);
      ASSERT_LE(batches[b], max);
      if (batches[b] > 1) {
        EXPECT_LE(bytes, max_bytes) << "batch " << b;
      }
      at += batches[b];
      if (at < sizes.size() && batches[b] < max) {
        EXPECT_GT(bytes + sizes[at], max_bytes) << "batch " << b << " closed with room left";
      }
    }
    EXPECT_EQ(at, sizes.size());
  }
}

// A flush whose statement cannot be allocated over `cap` bytes together: from a fixed seed,
// every item is answered exactly once and in order, flushed with the whole batch when the batch
// fits, else alone when it fits alone, else answered out of memory; each flush that throws
// leaves its inputs whole, and nothing is flushed twice.
TEST(FlushApart, OnlyWhatCannotBeFlushedAloneIsAnsweredOutOfMemory) {
  std::mt19937_64 rng(20261218);
  for (int round = 0; round < 200; ++round) {
    const std::size_t cap = rng() % 200;
    std::vector<Item> items(1 + rng() % 12);
    std::size_t total = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      items[i] = {static_cast<int>(i), std::string(rng() % (cap + 60), 'x')};
      total += items[i].second.size();
    }
    SCOPED_TRACE("round " + std::to_string(round) + ", cap " + std::to_string(cap));
    const std::vector<Item> given = items;
    std::vector<int> flushed;
    auto outputs = flush_apart_when_memory_fails(
        std::span<Item>(items),
        [&](std::span<Item> some) {
          std::size_t bytes = 0;
          for (const Item& item : some) bytes += item.second.size();
          if (bytes > cap) throw std::bad_alloc();
          std::vector<Reply> out;
          for (const Item& item : some) {
            flushed.push_back(item.first);
            out.push_back("ok" + std::to_string(some.size()));
          }
          return out;
        },
        [](const Item& item) { return "oom" + std::to_string(item.second.size()); });
    ASSERT_EQ(outputs.size(), items.size());
    EXPECT_EQ(items, given) << "a flush that threw moved its inputs";
    std::vector<int> want_flushed;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::size_t bytes = items[i].second.size();
      std::string want = "oom" + std::to_string(bytes);
      if (total <= cap) {
        want = "ok" + std::to_string(items.size());
      } else if (bytes <= cap) {
        want = "ok1";
      }
      EXPECT_EQ(outputs[i], want) << "item " << i;
      if (want.starts_with("ok")) want_flushed.push_back(static_cast<int>(i));
    }
    EXPECT_EQ(flushed, want_flushed);
  }
}

// A flush that lets std::bad_alloc out ends its batch only: its submitters get BatcherClosed,
// and the next batch is flushed and answered.
TEST(Batcher, MemoryRunningOutInAFlushEndsThatBatchNotTheBatcher) {
  Queue q(64);
  auto first = q.enqueue(1, "too large");
  auto second = q.enqueue(2, "fits");
  q.tx = {};
  run(
      std::move(q.rx), Settings{1, 1h}, WriteStrategy<Item, Reply>{},
      [](std::vector<Item>&& inputs) {
        if (inputs.front().second == "too large") throw std::bad_alloc();
        return std::vector<Reply>{"ok"};
      },
      payload_bytes, tk::CancellationToken{});
  EXPECT_FALSE(first.recv().has_value());
  EXPECT_EQ(second.recv().value(), "ok");
}

// The bound's steps, one call after another: halved from what the statement that outlived its
// limit carried (down to one byte, that is one row), a pause that grows while statements outlive
// their limit in a row and starts again after one ends in time, and a doubling back after every
// `regrow_after` statements in time, up to the maximum.
TEST(StatementBound, HalvesOnTheLimitAndGrowsBackInTime) {
  enum class Op { outlived, in_time };
  struct Step {
    Op op;
    std::size_t carried;              // for `outlived`
    std::size_t bytes;                // the bound after the step
    std::chrono::milliseconds pause;  // returned by `outlived`
  };
  const std::size_t r = StatementBound::regrow_after;
  StatementBound bound(1000);
  EXPECT_EQ(bound.bytes(), 1000u);
  const std::vector<Step> steps = {
      {Op::outlived, 800, 400, 25ms},    // half of what it carried, not of the bound
      {Op::outlived, 400, 200, 50ms},    // the pause grows
      {Op::outlived, 3000, 100, 100ms},  // a row larger than the bound: half the bound
      {Op::in_time, 0, 100, 0ms},       {Op::outlived, 100, 50, 25ms},  // the pause started again
      {Op::outlived, 1, 1, 50ms},  // down to one byte: one row per statement
      {Op::outlived, 1, 1, 100ms},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    if (steps[i].op == Op::outlived) {
      EXPECT_EQ(bound.outlived(steps[i].carried), tk::Duration(steps[i].pause));
    } else {
      bound.succeeded();
    }
    EXPECT_EQ(bound.bytes(), steps[i].bytes);
  }
  // Back up in doublings, each after `regrow_after` statements in time, capped at the maximum.
  for (std::size_t want : {2u, 4u, 8u, 16u, 32u, 64u, 128u, 256u, 512u, 1000u, 1000u}) {
    for (std::size_t k = 1; k < r; ++k) bound.succeeded();
    EXPECT_LT(bound.bytes(), want == 1000u ? 1001u : want) << "grew before " << r << " in time";
    bound.succeeded();
    EXPECT_EQ(bound.bytes(), want);
  }
  EXPECT_FALSE(bound.reduced());
  // An outlived statement among those in time starts the count again.
  bound.outlived(1000);
  for (std::size_t k = 1; k < r; ++k) bound.succeeded();
  bound.outlived(1000);
  for (std::size_t k = 1; k < r; ++k) bound.succeeded();
  EXPECT_EQ(bound.bytes(), 250u);
}

// A writer over a server that gives each statement the time for `capacity` bytes, rows of sizes
// from a fixed seed, the capacity changing along the way: every row is written once, in order;
// a statement that outlived its limit is never sent again whole (the next from the same row
// carries fewer rows, at most half its bytes, or one row); and the statements cancelled stay few
// (one per halving from the maximum, and one per `regrow_after` in time while the capacity
// holds).
TEST(StatementBound, AWriterNeverSendsAStatementWholeTwiceAndProgresses) {
  std::mt19937_64 rng(20261218);
  for (int round = 0; round < 200; ++round) {
    const std::size_t max = 64 + rng() % 4096;
    std::vector<std::size_t> sizes(1 + rng() % 300);
    std::size_t largest = 0;
    for (auto& size : sizes) {
      size = rng() % 3 == 0 ? rng() % (2 * max) : rng() % (max / 4 + 1);
      largest = std::max(largest, size);
    }
    // Every row fits the server alone (else it could never be written).
    std::size_t capacity = largest + rng() % (2 * max);
    SCOPED_TRACE("round " + std::to_string(round) + ", max " + std::to_string(max) + ", capacity " +
                 std::to_string(capacity));
    StatementBound bound(max);
    std::size_t at = 0;
    std::size_t cancelled = 0;
    std::size_t in_time = 0;
    std::size_t failed_at = sizes.size();  // the first row of the last statement that outlived
    std::size_t failed_rows = 0;
    std::size_t failed_bytes = 0;
    std::size_t statements = 0;
    std::size_t changes = 1;
    while (at < sizes.size()) {
      ASSERT_LT(++statements, 10 * sizes.size() + 100) << "no progress";
      // The capacity changes now and then (never below the largest row).
      if (rng() % 50 == 0) {
        capacity = largest + rng() % (2 * max);
        ++changes;
      }
      const std::span<const std::size_t> rest(sizes.data() + at, sizes.size() - at);
      const std::size_t n = bound.take(rest, [](std::size_t b) { return b; });
      ASSERT_GE(n, 1u);
      std::size_t bytes = 0;
      for (std::size_t i = 0; i < n; ++i) bytes += rest[i];
      if (n > 1) {
        EXPECT_LE(bytes, bound.bytes());
      }
      if (failed_at == at) {
        EXPECT_TRUE(n == 1 || (n < failed_rows && bytes <= failed_bytes / 2))
            << "sent again whole: " << n << " rows, " << bytes << " bytes after " << failed_rows
            << " rows, " << failed_bytes << " bytes";
      }
      if (bytes > capacity) {
        ++cancelled;
        failed_at = at;
        failed_rows = n;
        failed_bytes = bytes;
        const tk::Duration pause = bound.outlived(bytes);
        EXPECT_GE(pause, tk::Duration(25ms));
        EXPECT_LE(pause, tk::Duration(1s));
        continue;
      }
      bound.succeeded();
      ++in_time;
      at += n;
    }
    // Per capacity, the halvings from the maximum down to it (at most 14 from 8192 bytes), then
    // at most one per `regrow_after` statements in time.
    EXPECT_LE(cancelled, changes * 14 + in_time / StatementBound::regrow_after);
  }
}

TEST(Batcher, EveryItemGetsItsOwnReplyInOrder) {
  Recorder rec;
  Queue q(64);
  std::vector<tk::OneshotReceiver<Reply>> replies;
  for (int i = 0; i < 5; ++i) replies.push_back(q.enqueue(i, "p" + std::to_string(i)));
  q.tx = {};  // the last handle goes: the batcher flushes what it holds and ends
  run(std::move(q.rx), Settings{3, 1h}, WriteStrategy<Item, Reply>{}, rec.flush(), payload_bytes,
      tk::CancellationToken{});
  const std::vector<std::string> want{"p0@0", "p1@0", "p2@0", "p3@1", "p4@1"};
  for (std::size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(replies[i].recv().value(), want[i]);
}

TEST(Batcher, ShutdownDrainsQueuedItemsAndRefusesNewOnes) {
  Recorder rec;
  Queue q(64);
  BatcherHandle<Item, Reply> handle(q.tx);
  std::vector<tk::OneshotReceiver<Reply>> replies;
  for (int i = 0; i < 5; ++i) replies.push_back(q.enqueue(i, "p"));
  tk::CancellationToken shutdown;
  shutdown.cancel();
  // The delay is never reached: the partial batch goes as soon as the intake is empty.
  run(std::move(q.rx), Settings{4, 1h}, WriteStrategy<Item, Reply>{}, rec.flush(), payload_bytes,
      shutdown);
  EXPECT_EQ(rec.sizes(), (std::vector<std::size_t>{4, 1}));
  for (auto& r : replies) EXPECT_TRUE(r.recv().has_value());
  EXPECT_EQ(handle.submit({9, "late"}), tl::unexpected(BatcherClosed{}));
}

TEST(Batcher, ShutdownWhileCollectingLetsTheBatchCloseByItsDelay) {
  tk::ManualClock clock;
  Recorder rec;
  Queue q(64);
  BatcherHandle<Item, Reply> handle(q.tx);
  auto first = q.enqueue(1, "a");
  tk::CancellationToken shutdown;
  std::thread task([&, rx = std::move(q.rx)]() mutable {
    run(std::move(rx), Settings{8, 5ms}, WriteStrategy<Item, Reply>{}, rec.flush(), payload_bytes,
        shutdown, clock);
  });
  ASSERT_TRUE(clock.wait_for_parked(1));  // collecting, waiting for the delay
  shutdown.cancel();
  auto second = q.enqueue(2, "b");  // the intake is still open while the batch collects
  clock.advance(5ms);
  EXPECT_EQ(first.recv().value(), "a@0");
  EXPECT_EQ(second.recv().value(), "b@0");
  task.join();  // the shutdown takes effect at the next idle point
  EXPECT_EQ(rec.sizes(), (std::vector<std::size_t>{2}));
  EXPECT_EQ(handle.submit({3, "late"}), tl::unexpected(BatcherClosed{}));
}

TEST(Batcher, SubmitWaitsForItsReplyAcrossThreads) {
  Recorder rec;
  auto intake = make_intake<Item, Reply>(Settings{2, 1ms});
  tk::CancellationToken shutdown;
  std::thread task([&, rx = std::move(intake.receiver)]() mutable {
    run(std::move(rx), Settings{2, 1ms}, WriteStrategy<Item, Reply>{}, rec.flush(), payload_bytes,
        shutdown);
  });
  std::vector<std::thread> producers;
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i) {
    producers.emplace_back([&, i] {
      got[i] = intake.handle.submit({i, "p" + std::to_string(i)}).value_or("closed");
    });
  }
  for (auto& p : producers) p.join();
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(got[i].substr(0, got[i].find('@')), "p" + std::to_string(i));
  shutdown.cancel();
  task.join();
  EXPECT_EQ(intake.handle.submit({0, "x"}), tl::unexpected(BatcherClosed{}));
}

TEST(Batcher, DeduplicatedBatchFlushesNewestItemOncePerKey) {
  Recorder rec;
  Queue q(64);
  std::vector<tk::OneshotReceiver<Reply>> replies;
  for (int i = 0; i < 5; ++i) replies.push_back(q.enqueue(7, "v" + std::to_string(i)));
  replies.push_back(q.enqueue(8, "other"));
  q.tx = {};
  using Strategy = DeduplicatingWriteStrategy<Item, Reply, KeyOf, NewestWins<Item, Reply>>;
  run(std::move(q.rx), Settings{16, 1h}, Strategy{KeyOf{}, {}}, rec.flush(), payload_bytes,
      tk::CancellationToken{});
  ASSERT_EQ(rec.batches.size(), 1u);
  EXPECT_EQ(rec.batches[0], (std::vector<Item>{{7, "v4"}, {8, "other"}}));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(replies[i].recv().value(), "v4@0");
  EXPECT_EQ(replies[5].recv().value(), "other@0");
}

TEST(Batcher, AbandonedReplyDoesNotDisturbOthers) {
  Recorder rec;
  Queue q(8);
  auto a = q.enqueue(1, "a");
  { auto dropped = q.enqueue(2, "b"); }
  auto c = q.enqueue(3, "c");
  q.tx = {};
  run(std::move(q.rx), Settings{8, 1h}, WriteStrategy<Item, Reply>{}, rec.flush(), payload_bytes,
      tk::CancellationToken{});
  EXPECT_EQ(a.recv().value(), "a@0");
  EXPECT_EQ(c.recv().value(), "c@0");
}

TEST(BatcherDeathTest, MiscountedFlushIsAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Queue q(8);
        auto r = q.enqueue(1, "a");
        q.tx = {};
        run(
            std::move(q.rx), Settings{8, 1h}, WriteStrategy<Item, Reply>{},
            [](std::vector<Item>&&) { return std::vector<Reply>{}; }, payload_bytes,
            tk::CancellationToken{});
      },
      "flush must return exactly one output per input");
}

}  // namespace
}  // namespace trelvon::batcher
