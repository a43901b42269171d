#include "fixture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>

namespace trelvon::backend_postgres::testing {
namespace {

using namespace std::chrono_literals;

class CompletionTest : public BackendTest {
 protected:
  // Recorded by node 100 as the node running the instance: its pin, when it has a row, is 100's.
  void request(std::uint32_t vm, std::uint64_t promise) {
    exec(
        fmt::format("UPDATE runnable_workloads SET node_id = {}, "
                    "expires_at = NOW() + interval '1 min' WHERE workload_id = {}",
                    lit(id<NodeId>(100)), lit(id(vm))));
    std::vector<ActionCallRequestItem> items{{{id(vm), promise}, promise, {0x90}}};
    auto r = backend().record_action_call_requests(items, id<NodeId>(100), in(15s));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->refused.empty());
  }
  std::string requests() { return scalar("SELECT count(*) FROM action_call_requests"); }
};

TEST_F(CompletionTest, FirstWriteWinsWithTheTriggerRemovingTheRequest) {
  request(1, 1);
  request(1, 2);
  std::vector<CompletionRecord> first{{{id(1), 1}, 1, {0xaa}}};
  auto r = backend().record_completions(first);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, RecordedCompletions{});
  EXPECT_EQ(column("SELECT promise_state_id FROM action_call_requests"),
            std::vector<std::string>{"2"});

  // An identical replay is silent; with other bytes the key comes back and the first stays.
  EXPECT_EQ(backend().record_completions(first), RecordedCompletions{});
  std::vector<CompletionRecord> other_bytes{{{id(1), 1}, 1, {0xbb}}, {{id(1), 2}, 2, {0xcc}}};
  auto conflict = backend().record_completions(other_bytes);
  ASSERT_TRUE(conflict.has_value());
  EXPECT_EQ(conflict->differing, (std::vector<CompletionKey>{{id(1), 1}}));
  EXPECT_TRUE(conflict->held.empty());
  EXPECT_EQ(column("SELECT encode(execution_result, 'hex') FROM action_call_completions "
                   "ORDER BY promise_state_id"),
            (std::vector<std::string>{"aa", "cc"}));
  EXPECT_EQ(requests(), "0");

  std::vector<CompletionRecord> other_effect{{{id(1), 1}, 7, {0xaa}}};
  auto divergent = backend().record_completions(other_effect);
  ASSERT_FALSE(divergent.has_value());
  ASSERT_NE(divergent.error().get<DivergentEffectNumber>(), nullptr);
  EXPECT_EQ(divergent.error().message(),
            "diverging effect numbers for already-recorded completions: [CompletionKey { vm_id: " +
                id(1).to_string() + ", promise_state_id: 1 }]");

  // A request recorded again for a completed key is a replay: no row is left that no
  // completion would remove.
  request(1, 1);
  EXPECT_EQ(requests(), "0");
  EXPECT_EQ(backend().record_completions(first), RecordedCompletions{});
  EXPECT_EQ(requests(), "0");

  EXPECT_EQ(queries("insert:action_call_completions"), 5u);
  EXPECT_EQ(batch_sizes("insert:action_call_completions"), (std::vector<double>{1, 1, 2, 1, 1}));
  EXPECT_EQ(queries("select:action_call_completions_divergence"), 4u);
  EXPECT_EQ(timings("record_completions", "insert:action_call_completions").size(), 5u);
}

TEST_F(CompletionTest, PollReturnsRecordedKeysUntilAcknowledged) {
  std::vector<CompletionRecord> recorded{{{id(1), 1}, 10, {0x01}}, {{id(2), 5}, 11, {0x02}}};
  ASSERT_TRUE(backend().record_completions(recorded).has_value());
  std::vector<CompletionKey> wanted{{id(1), 1}, {id(2), 5}, {id(3), 1}};
  auto polled = backend().poll_completions(wanted);
  ASSERT_TRUE(polled.has_value()) << polled.error().message();
  std::sort(polled->begin(), polled->end(),
            [](const auto& a, const auto& b) { return a.key < b.key; });
  EXPECT_EQ(*polled, recorded);

  std::vector<CompletionKey> ack{{id(1), 1}, {id(3), 1}};
  ASSERT_TRUE(backend().ack_completions(ack).has_value());
  ASSERT_TRUE(backend().ack_completions(ack).has_value());  // nothing left: not an error
  EXPECT_EQ(*backend().poll_completions(wanted), std::vector<CompletionRecord>{recorded[1]});
  EXPECT_EQ(batch_sizes("select:action_call_completions_poll"), (std::vector<double>{3, 3}));
  EXPECT_EQ(batch_sizes("delete:action_call_completions_ack"), (std::vector<double>{2, 2}));
}

// A poll carries at most its bytes per statement: the rows whose running sum of result sizes,
// in the keys' order, stays within the bound (the first always, however large); the next
// statement starts after the last key answered. Generated from a fixed seed: results of mixed
// sizes (some stored out of line), keys without a row, keys given twice, bounds from one byte to
// more than all of it. Every recorded key comes back, in the keys' order, in the statements the
// rule gives.
TEST_F(CompletionTest, APollCarriesAtMostItsBytesPerStatementAndFindsEveryKey) {
  std::mt19937 random(20261217);
  std::vector<CompletionRecord> recorded;
  for (std::uint32_t vm = 1; vm <= 40; ++vm) {
    const std::size_t size = random() % 4 == 0 ? 3'000 + random() % 20'000 : random() % 600;
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    recorded.push_back({{id(vm), 1}, vm, std::move(bytes)});
  }
  ASSERT_TRUE(backend().record_completions(recorded).has_value());
  const auto record_of = [&](const CompletionKey& key) -> const CompletionRecord* {
    for (const auto& r : recorded) {
      if (r.key == key) return &r;
    }
    return nullptr;
  };
  for (int round = 0; round < 12; ++round) {
    std::vector<CompletionKey> keys;
    const std::size_t count = 1 + random() % 60;
    for (std::size_t i = 0; i < count; ++i) {
      // Vms 41-50 have no row; one key in ten is given again.
      if (!keys.empty() && random() % 10 == 0) {
        keys.push_back(keys[random() % keys.size()]);
      } else {
        keys.push_back({id(static_cast<std::uint32_t>(1 + random() % 50)), 1});
      }
    }
    std::vector<CompletionRecord> expected;
    for (const auto& key : keys) {
      if (const auto* r = record_of(key)) expected.push_back(*r);
    }
    for (const std::size_t bound :
         {std::size_t{1}, std::size_t{700}, std::size_t{25'000}, std::size_t{1} << 30}) {
      SCOPED_TRACE(fmt::format("round {} bound {}", round, bound));
      std::size_t statements = 0;
      for (std::size_t i = 0; i < expected.size(); ++statements) {
        std::size_t sum = expected[i++].execution_result.size();
        while (i < expected.size() && sum + expected[i].execution_result.size() <= bound) {
          sum += expected[i++].execution_result.size();
        }
      }
      const std::size_t before = queries("select:action_call_completions_poll");
      auto polled = backend().poll_completions(keys, bound);
      ASSERT_TRUE(polled.has_value()) << polled.error().message();
      EXPECT_EQ(*polled, expected);
      EXPECT_EQ(queries("select:action_call_completions_poll") - before,
                std::max<std::size_t>(statements, 1));
    }
  }
}

// The table churns, and an analysis taken while it is nearly empty says so long after rows
// fill its freed pages again: the poll and the acknowledgement find exactly their keys under
// fresh statistics and under such stale ones, neighbours sharing a VM or a promise id untouched.
TEST_F(CompletionTest, PollAndAckTouchExactlyTheirKeysWhateverTheStatistics) {
  struct Case {
    const char* name;
    bool stale_statistics;
  };
  for (const Case& c : {Case{"fresh statistics", false}, Case{"stale statistics", true}}) {
    SCOPED_TRACE(c.name);
    exec("TRUNCATE action_call_completions");
    if (c.stale_statistics) {
      exec(
          "INSERT INTO action_call_completions "
          "(vm_id, promise_state_id, effect_number, execution_result) "
          "SELECT gen_random_uuid(), g, g, '\\x01'::bytea FROM generate_series(1, 20000) g");
      exec("DELETE FROM action_call_completions WHERE promise_state_id < 20000");
      exec("VACUUM ANALYZE action_call_completions");
      exec(
          "INSERT INTO action_call_completions "
          "(vm_id, promise_state_id, effect_number, execution_result) "
          "SELECT gen_random_uuid(), g, g, '\\x01'::bytea FROM generate_series(1, 15000) g");
      ASSERT_LT(std::stod(scalar("SELECT reltuples FROM pg_class "
                                 "WHERE relname = 'action_call_completions'")),
                10.0);
    }
    std::vector<CompletionRecord> recorded;
    std::vector<CompletionKey> all;
    for (std::uint32_t vm = 1; vm <= 6; ++vm) {
      for (std::uint64_t promise = 1; promise <= 4; ++promise) {
        recorded.push_back({{id(vm), promise}, promise, {static_cast<std::uint8_t>(vm)}});
        all.push_back({id(vm), promise});
      }
    }
    ASSERT_TRUE(backend().record_completions(recorded).has_value());
    const auto by_key = [](const auto& a, const auto& b) { return a.key < b.key; };
    const auto record_of = [&](std::uint32_t vm, std::uint64_t promise) {
      return recorded[(vm - 1) * 4 + (promise - 1)];
    };

    std::vector<CompletionKey> wanted{{id(6), 4}, {id(1), 3}, {id(7), 1}, {id(2), 2}, {id(1), 9}};
    auto polled = backend().poll_completions(wanted);
    ASSERT_TRUE(polled.has_value()) << polled.error().message();
    std::sort(polled->begin(), polled->end(), by_key);
    EXPECT_EQ(*polled,
              (std::vector<CompletionRecord>{record_of(1, 3), record_of(2, 2), record_of(6, 4)}));

    // Unsorted, a key twice, keys without a row.
    std::vector<CompletionKey> ack{{id(6), 4}, {id(1), 1}, {id(2), 2}, {id(7), 1},
                                   {id(2), 2}, {id(1), 3}, {id(3), 9}};
    ASSERT_TRUE(backend().ack_completions(ack).has_value());
    auto left = backend().poll_completions(all);
    ASSERT_TRUE(left.has_value()) << left.error().message();
    std::sort(left->begin(), left->end(), by_key);
    std::vector<CompletionRecord> expected;
    for (const CompletionRecord& r : recorded) {
      if (std::find(ack.begin(), ack.end(), r.key) == ack.end()) expected.push_back(r);
    }
    EXPECT_EQ(*left, expected);
    EXPECT_EQ(scalar("SELECT count(*) FROM action_call_completions"),
              std::to_string(expected.size() + (c.stale_statistics ? 15001 : 0)));
  }
}

// The requests table churns as well: a completion removes exactly the requests of its own keys
// under fresh statistics and under those an analysis leaves while the table was nearly empty,
// neighbours sharing a VM or a promise id untouched.
TEST_F(CompletionTest, ACompletionRemovesExactlyItsRequestsWhateverTheStatistics) {
  struct Case {
    const char* name;
    bool stale_statistics;
  };
  for (const Case& c : {Case{"fresh statistics", false}, Case{"stale statistics", true}}) {
    SCOPED_TRACE(c.name);
    exec("TRUNCATE action_call_requests, action_call_completions");
    const char* fill =
        "INSERT INTO action_call_requests (vm_id, promise_state_id, effect_number, request) "
        "SELECT gen_random_uuid(), g, g, '\\x90'::bytea FROM generate_series(1, {}) g";
    if (c.stale_statistics) {
      exec(fmt::format(fmt::runtime(fill), 20000));
      exec("DELETE FROM action_call_requests WHERE promise_state_id < 20000");
      exec("VACUUM ANALYZE action_call_requests");
      exec(fmt::format(fmt::runtime(fill), 15000));
      ASSERT_LT(std::stod(scalar("SELECT reltuples FROM pg_class "
                                 "WHERE relname = 'action_call_requests'")),
                10.0);
    }
    const std::string others = scalar("SELECT count(*) FROM action_call_requests");
    for (std::uint32_t vm = 1; vm <= 3; ++vm) {
      for (std::uint64_t promise = 1; promise <= 3; ++promise) request(vm, promise);
    }
    std::vector<CompletionRecord> done{{{id(3), 1}, 1, {0x01}},
                                       {{id(1), 2}, 2, {0x02}},
                                       {{id(2), 3}, 3, {0x03}},
                                       {{id(4), 1}, 1, {0x04}}};
    auto r = backend().record_completions(done);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(column("SELECT (promise_state_id * 10 + CASE vm_id WHEN " + lit(id(1)) +
                     " THEN 1 WHEN " + lit(id(2)) +
                     " THEN 2 ELSE 3 END)::text "
                     "FROM action_call_requests WHERE vm_id IN (" +
                     lit(id(1)) + ", " + lit(id(2)) + ", " + lit(id(3)) + ") ORDER BY 1"),
              (std::vector<std::string>{"11", "12", "22", "23", "31", "33"}));
    EXPECT_EQ(scalar("SELECT count(*) FROM action_call_requests"),
              std::to_string(std::stoul(others) + 6));
  }
}

// Another transaction holding one request row (an operator's open transaction, another node's
// renewal or revival in flight) holds up that one completion only: the others of the batch are
// stored with their requests removed, the held one is named and nothing is written for it, and it
// is stored once the row is free. Over a pool with a lock timeout (as the node's), a statement
// that waited on the row would fail the whole batch at that timeout instead.
TEST_F(CompletionTest, AHeldRequestRowHoldsUpOnlyItsOwnCompletion) {
  struct Case {
    const char* name;
    // Takes a lock on the request row (1, 3) inside the open transaction.
    const char* lock;
  };
  const Case cases[] = {
      {"row locked for update", "SELECT 1 FROM action_call_requests WHERE {} FOR UPDATE"},
      {"row updated, not committed (a renewal in flight)",
       "UPDATE action_call_requests SET lock_expires_at = lock_expires_at WHERE {}"},
      {"row locked for key share", "SELECT 1 FROM action_call_requests WHERE {} FOR KEY SHARE"},
  };
  auto bounded_pool = postgres_pool::Pool::connect(
      secret_string::SecretString::from_str(db_url()),
      postgres_pool::PoolOptions{.max_connections = 2, .lock_timeout = 500ms});
  ASSERT_TRUE(bounded_pool.has_value()) << bounded_pool.error().message();
  const PostgresBackend bounded(*bounded_pool);
  const CompletionKey held{id(1), 3};
  const std::string rows_query =
      "SELECT vm_id::text || ' ' || promise_state_id FROM {} ORDER BY vm_id, promise_state_id";
  const auto rows = [&](const char* table) {
    return column(fmt::format(fmt::runtime(rows_query), table));
  };
  const auto key = [](std::uint32_t vm, std::uint64_t promise) {
    return id(vm).to_string() + " " + std::to_string(promise);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM action_call_completions; DELETE FROM action_call_requests");
    for (std::uint64_t promise = 1; promise <= 5; ++promise) request(1, promise);
    request(3, 1);  // not in the batch

    auto locker = pool().acquire();
    ASSERT_TRUE(locker.has_value());
    ASSERT_TRUE(locker->execute_script("BEGIN").has_value());
    const std::string where =
        fmt::format("vm_id = {} AND promise_state_id = {}", lit(held.vm_id), held.promise_state_id);
    ASSERT_TRUE(
        locker->execute_script(fmt::format(fmt::runtime(c.lock), where).c_str()).has_value());

    // Batch order differs from key order; (2, 1) has no request row.
    std::vector<CompletionRecord> batch{{{id(1), 5}, 5, {0x05}}, {{id(1), 3}, 3, {0x03}},
                                        {{id(2), 1}, 1, {0x21}}, {{id(1), 1}, 1, {0x01}},
                                        {{id(1), 2}, 2, {0x02}}, {{id(1), 4}, 4, {0x04}}};
    auto r = bounded.record_completions(batch);
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_EQ(*r, (RecordedCompletions{{}, {held}}));
    EXPECT_EQ(rows("action_call_completions"),
              (std::vector<std::string>{key(1, 1), key(1, 2), key(1, 4), key(1, 5), key(2, 1)}));
    EXPECT_EQ(rows("action_call_requests"), (std::vector<std::string>{key(1, 3), key(3, 1)}));

    // Still held: named again, nothing written.
    std::vector<CompletionRecord> again{batch[1]};
    EXPECT_EQ(bounded.record_completions(again), (RecordedCompletions{{}, {held}}));
    EXPECT_EQ(rows("action_call_completions").size(), 5u);

    ASSERT_TRUE(locker->execute_script("ROLLBACK").has_value());
    EXPECT_EQ(bounded.record_completions(again), RecordedCompletions{});
    EXPECT_EQ(scalar(fmt::format("SELECT encode(execution_result, 'hex') FROM "
                                 "action_call_completions WHERE {}",
                                 where)),
              "03");
    EXPECT_EQ(rows("action_call_requests"), std::vector<std::string>{key(3, 1)});
    // A replay of the whole batch now finds every key stored as given.
    EXPECT_EQ(bounded.record_completions(batch), RecordedCompletions{});
  }
}

TEST_F(CompletionTest, AFailedStatementIsStillCountedAndTimed) {
  exec("ALTER TABLE action_call_completions RENAME TO action_call_completions_gone");
  std::vector<CompletionKey> keys{{id(1), 1}};
  auto r = backend().poll_completions(keys);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().get<DatabaseFailure>(), nullptr);
  EXPECT_EQ(r.error().get<DatabaseFailure>()->error.sqlstate(), "42P01");
  EXPECT_EQ(queries("select:action_call_completions_poll"), 1u);
  EXPECT_EQ(timings("poll_completions", "select:action_call_completions_poll").size(), 1u);
}

TEST_F(CompletionTest, DeletingASnapshotSweepsItsRowsButKeepsItsOutcome) {
  register_instance(id(1));
  register_instance(id(2));
  for (std::uint32_t vm : {1u, 2u}) {
    request(vm, 1);
    std::vector<CompletionRecord> c{{{id(vm), 2}, 2, {0x01}}};
    ASSERT_TRUE(backend().record_completions(c).has_value());
    std::vector<SleepItem> s{{{id(vm), 3}, 3, in(1h)}};
    ASSERT_TRUE(backend().record_sleeps(s).has_value());
  }
  std::vector<OutcomeItem> outcome{{id(1), {Outcome::Kind::value, {0x01}}}};
  ASSERT_TRUE(backend().record_outcomes(outcome).has_value());

  exec("DELETE FROM vm_runtime_snapshots WHERE vm_id = " + lit(id(1)));
  for (const char* table : {"runnable_workloads", "action_call_requests", "action_call_completions",
                            "sleep_requests"}) {
    SCOPED_TRACE(table);
    const char* key = std::string_view(table) == "runnable_workloads" ? "workload_id" : "vm_id";
    EXPECT_EQ(column(fmt::format("SELECT {} FROM {}", key, table)),
              std::vector<std::string>{id(2).to_string()});
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM vm_execution_results"), "1");

  // A completion for an instance whose snapshot is gone is accepted, and not kept while its
  // outcome is stored: nothing would ever read it.
  std::vector<CompletionRecord> orphan{{{id(1), 9}, 9, {0x01}}};
  ASSERT_TRUE(backend().record_completions(orphan).has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM action_call_completions WHERE vm_id = " + lit(id(1))),
            "0");
}

TEST_F(CompletionTest, OverlappingBatchesInAnyOrderNeverDeadlock) {
  // Writers and ackers on shared keys, each batch shuffled differently: without the
  // primary-key order inside the statements these interleavings deadlock.
  constexpr std::uint64_t keys = 48;
  std::atomic<int> failures{0};
  std::string first_failure;
  std::mutex m;
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int round = 0; round < 40; ++round) {
        std::vector<std::uint64_t> order(keys);
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), rng);
        order.resize(32);
        std::vector<CompletionRecord> batch;
        std::vector<CompletionKey> ack;
        for (std::uint64_t k : order) {
          batch.push_back({{id(static_cast<std::uint32_t>(k % 3)), k}, k, {0x01}});
          ack.push_back({id(static_cast<std::uint32_t>(k % 3)), k});
        }
        auto r = round % 3 == 2 ? backend().ack_completions(ack).map([](auto&&...) {})
                                : backend().record_completions(batch).map([](auto&&...) {});
        if (!r) {
          std::lock_guard lock(m);
          if (failures++ == 0) first_failure = r.error().debug();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
}

class SleepTest : public BackendTest {};

TEST_F(SleepTest, DueOnTheDatabaseClockFirstWakeStandsAndEffectDivergenceFails) {
  const auto recorded_at = std::chrono::steady_clock::now();
  std::vector<SleepItem> sleeps{{{id(1), 1}, 5, in(250ms)}, {{id(1), 2}, 6, in(-1s)}};
  ASSERT_TRUE(backend().record_sleeps(sleeps).has_value());
  std::vector<SleepKey> keys{{id(1), 1}, {id(1), 2}, {id(2), 1}};
  auto wake = scalar("SELECT wake_at FROM sleep_requests WHERE promise_state_id = 1");

  // Replayed with a later wake instant: silent, the first wake_at stays.
  std::vector<SleepItem> later{{{id(1), 1}, 5, in(1h)}};
  ASSERT_TRUE(backend().record_sleeps(later).has_value());
  EXPECT_EQ(scalar("SELECT wake_at FROM sleep_requests WHERE promise_state_id = 1"), wake);

  std::vector<SleepItem> other_effect{{{id(1), 1}, 99, in(250ms)}};
  auto divergent = backend().record_sleeps(other_effect);
  ASSERT_FALSE(divergent.has_value());
  const auto* d = divergent.error().get<DivergentSleepEffectNumber>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->keys, (std::vector<SleepKey>{{id(1), 1}}));

  // The past sleep is due at once; the other one only once its wake instant has passed on the
  // database clock, never earlier than 250 ms after it was recorded.
  std::vector<SleepKey> due;
  do {
    auto polled = backend().poll_due_sleeps(keys);
    ASSERT_TRUE(polled.has_value()) << polled.error().message();
    due = std::move(*polled);
    std::sort(due.begin(), due.end());
    if (due.size() != 1) break;
    ASSERT_EQ(due, (std::vector<SleepKey>{{id(1), 2}}));
  } while (std::chrono::steady_clock::now() - recorded_at < 60s);
  EXPECT_GE(std::chrono::steady_clock::now() - recorded_at, 250ms);
  EXPECT_EQ(due, (std::vector<SleepKey>{{id(1), 1}, {id(1), 2}}));

  ASSERT_TRUE(backend().ack_sleeps(keys).has_value());
  EXPECT_TRUE(backend().poll_due_sleeps(keys)->empty());
  EXPECT_EQ(batch_sizes("insert:sleep_requests"), (std::vector<double>{2, 1, 1}));
  EXPECT_EQ(queries("select:sleep_requests_divergence"), 2u);
  EXPECT_EQ(batch_sizes("delete:sleep_requests_ack"), std::vector<double>{3});
}

TEST_F(SleepTest, AWakeInstantFarBeyondTheDatabaseRangeIsStored) {
  // Without clamping, NOW() plus this offset overflows timestamptz and the batch fails forever.
  std::vector<SleepItem> sleeps{{{id(1), 1}, 1, UtcMicros{INT64_MAX}}};
  auto r = backend().record_sleeps(sleeps);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(scalar("SELECT wake_at > NOW() + interval '999 years' FROM sleep_requests"), "true");
}

// The wakes of recorded sleeps as the database holds them, read on this node's clock: a replay
// that asked for a later wake does not move them, and keys with no row are left out.
TEST_F(SleepTest, WakesOfRecordedSleepsAreTheFirstRecordedOnes) {
  const UtcMicros before = UtcMicros::now();
  std::vector<SleepItem> sleeps{{{id(1), 1}, 5, in(10s)}, {{id(1), 2}, 6, in(-1s)}};
  ASSERT_TRUE(backend().record_sleeps(sleeps).has_value());
  std::vector<SleepItem> later{{{id(1), 1}, 5, in(1h)}};
  ASSERT_TRUE(backend().record_sleeps(later).has_value());
  const UtcMicros after = UtcMicros::now();

  std::vector<SleepKey> keys{{id(1), 1}, {id(1), 2}, {id(1), 3}, {id(2), 1}};
  auto got = backend().sleep_wakes(keys);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::sort(got->begin(), got->end(),
            [](const SleepWake& x, const SleepWake& y) { return x.key < y.key; });
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].key, (SleepKey{id(1), 1}));
  EXPECT_EQ((*got)[1].key, (SleepKey{id(1), 2}));
  // Within the time the statements took of the asked instants (and far from the replay's hour).
  const auto slack = (after.micros - before.micros) + 1'000'000;
  EXPECT_LE(std::abs((*got)[0].wake_at.micros - (before.micros + 10'000'000)), slack);
  EXPECT_LE(std::abs((*got)[1].wake_at.micros - (before.micros - 1'000'000)), slack);

  ASSERT_TRUE(backend().ack_sleeps(keys).has_value());
  auto acked = backend().sleep_wakes(keys);
  ASSERT_TRUE(acked.has_value());
  EXPECT_TRUE(acked->empty());
  EXPECT_EQ(batch_sizes("select:sleep_requests_wakes"), (std::vector<double>{4, 4}));
}

}  // namespace
}  // namespace trelvon::backend_postgres::testing
