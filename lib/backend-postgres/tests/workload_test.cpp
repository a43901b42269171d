#include "../src/statements.hpp"
#include "fixture.hpp"

#include <trelvon/log/log.hpp>

#include <fmt/format.h>

#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace trelvon::backend_postgres::testing {
namespace {

using namespace std::chrono_literals;

std::set<InstanceId> ids_of(const std::vector<WorkloadPin>& pins) {
  std::set<InstanceId> out;
  for (const WorkloadPin& p : pins) out.insert(p.workload_id);
  return out;
}

class WorkloadTest : public BackendTest {
 protected:
  // The row's committed expiry as the store reads it back.
  UtcMicros expiry_of(const InstanceId& workload) {
    return UtcMicros{std::stoll(scalar(fmt::format(
        "SELECT (EXTRACT(EPOCH FROM expires_at) * 1000000)::bigint FROM runnable_workloads "
        "WHERE workload_id = {}",
        lit(workload))))};
  }

  // Three runnable rows with ascending updated_at: id(1) oldest.
  void three_workloads() {
    for (std::uint32_t n = 1; n <= 3; ++n) {
      register_instance(id(n));
      exec(
          fmt::format("UPDATE runnable_workloads SET updated_at = NOW() - interval '{} minutes' "
                      "WHERE workload_id = {}",
                      10 - n, lit(id(n))));
    }
  }
};

TEST_F(WorkloadTest, PollPinsOldestFirstAndNeverALivePinOfAnotherNode) {
  three_workloads();
  const NodeId a = id<NodeId>(100), b = id<NodeId>(200);
  auto first = backend().poll_unpinned(2, a, in(15s));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(ids_of(*first), (std::set<InstanceId>{id(1), id(2)}));
  // Each claimed pin comes back with the very expiry the row holds: it names the pin.
  for (const WorkloadPin& pin : *first) EXPECT_EQ(pin.expires_at, expiry_of(pin.workload_id));
  EXPECT_EQ(scalar(fmt::format("SELECT node_id FROM runnable_workloads WHERE workload_id = {}",
                               lit(id(1)))),
            a.to_string());
  EXPECT_EQ(scalar(fmt::format("SELECT expires_at BETWEEN NOW() + interval '14 s' AND NOW() + "
                               "interval '16 s' FROM runnable_workloads WHERE workload_id = {}",
                               lit(id(1)))),
            "true");

  auto second = backend().poll_unpinned(10, b, in(15s));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(ids_of(*second), std::set<InstanceId>{id(3)});
  EXPECT_TRUE(backend().poll_unpinned(10, b, in(15s))->empty());

  // A lapsed pin is claimable by any node.
  exec(
      fmt::format("UPDATE runnable_workloads SET expires_at = NOW() - interval '1 ms' "
                  "WHERE workload_id = {}",
                  lit(id(1))));
  EXPECT_EQ(ids_of(*backend().poll_unpinned(10, b, in(15s))), std::set<InstanceId>{id(1)});

  EXPECT_EQ(queries("update:runnable_workloads_poll"), 4u);
  EXPECT_EQ(timings("poll_unpinned", "update:runnable_workloads_poll").size(), 4u);
  EXPECT_TRUE(batch_sizes("update:runnable_workloads_poll").empty());
}

// A row a node leaves (its snapshot unreadable to that build) is out of every claim of that
// build until its back-off ends, whatever the limit, while a node reading a later snapshot
// format takes it at once, before the due rows. A claim returns the leaves in a row, which a
// release ends.
TEST_F(WorkloadTest, ALeftRowWaitsOutItsBackOffExceptForALaterBuild) {
  three_workloads();
  const NodeId a = id<NodeId>(100), b = id<NodeId>(200), later = id<NodeId>(300);
  constexpr std::int64_t format = 2;
  auto pins = backend().poll_unpinned(10, a, in(15s), format);
  ASSERT_TRUE(pins.has_value()) << pins.error().message();
  ASSERT_EQ(pins->size(), 3u);
  std::vector<UnpinItem> items;
  for (const WorkloadPin& p : *pins) {
    EXPECT_EQ(p.times_left, 0);
    const bool left = p.workload_id != id(2);
    items.push_back(
        {p.workload_id, left ? UnpinMode::leave : UnpinMode::release, p.expires_at, {}, format});
  }
  auto busy = backend().unpin_workloads(a, items);
  ASSERT_TRUE(busy.has_value()) << busy.error().message();
  EXPECT_TRUE(busy->empty());
  EXPECT_EQ(queries("update:runnable_workloads_leave"), 1u);
  EXPECT_EQ(
      scalar(
          "SELECT string_agg(COALESCE(left_by_format::text, '') || '/' || left_count || '/' || "
          "(node_id IS NOT NULL) || '/' || COALESCE(updated_at = expires_at, FALSE), ',' ORDER BY "
          "workload_id) FROM runnable_workloads"),
      "2/1/true/true,/0/false/false,2/1/true/true");

  // The later build's claim takes a left row first, in its limit's place.
  auto first = backend().poll_unpinned(1, later, in(15s), format + 1);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_NE(first->front().workload_id, id(2));
  EXPECT_EQ(first->front().times_left, 1);
  // This build, on any node, finds only the released row.
  auto due = backend().poll_unpinned(10, b, in(15s), format);
  EXPECT_EQ(ids_of(*due), std::set<InstanceId>{id(2)});
  EXPECT_EQ(due->front().times_left, 0);
  EXPECT_TRUE(backend().poll_unpinned(10, a, in(15s), format)->empty());
  auto second = backend().poll_unpinned(10, later, in(15s), format + 1);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ(ids_of(*first).count(second->front().workload_id), 0u);
  // Claimed, the row is no longer left; its count stays until a release after a run.
  EXPECT_EQ(scalar("SELECT count(*) FROM runnable_workloads WHERE left_by_format IS NOT NULL"),
            "0");
  const WorkloadPin run = second->front();
  ASSERT_TRUE(
      backend()
          .unpin_workloads(
              later, std::vector<UnpinItem>{{run.workload_id, UnpinMode::release, run.expires_at}})
          .has_value());
  EXPECT_EQ(scalar(fmt::format("SELECT left_count FROM runnable_workloads WHERE workload_id = {}",
                               lit(run.workload_id))),
            "0");
  EXPECT_EQ(scalar(fmt::format("SELECT left_count FROM runnable_workloads WHERE workload_id = {}",
                               lit(first->front().workload_id))),
            "1");

  // Once the back-off has passed, this build claims the row again like any due row.
  exec("UPDATE runnable_workloads SET node_id = NULL, expires_at = NULL WHERE TRUE");
  exec(
      fmt::format("UPDATE runnable_workloads SET node_id = {}, "
                  "expires_at = NOW() - interval '1 ms', updated_at = NOW() - interval '1 ms', "
                  "left_by_format = 2, left_count = 4 WHERE workload_id = {}",
                  lit(a), lit(id(3))));
  auto again = backend().poll_unpinned(10, b, in(15s), format);
  ASSERT_TRUE(again.has_value());
  bool found = false;
  for (const WorkloadPin& p : *again) {
    if (p.workload_id != id(3)) continue;
    found = true;
    EXPECT_EQ(p.times_left, 4);
  }
  EXPECT_TRUE(found);
}

// The back-off of a leave is 1 s for the first leave in a row and doubles with each up to 60 s;
// the rows left in one statement share its NOW(), so their expiries differ by exactly the
// back-offs' differences.
TEST_F(WorkloadTest, ALeaveBacksOffOneSecondDoublingUpToAMinute) {
  struct Case {
    std::int64_t left_before;
    std::int64_t backoff_s;
  };
  const Case cases[] = {{0, 1}, {1, 2}, {2, 4}, {5, 32}, {6, 60}, {40, 60}, {2147483647, 60}};
  const NodeId a = id<NodeId>(100);
  std::uint32_t n = 1;
  for (const Case& c : cases) {
    register_instance(id(n));
    exec(fmt::format("UPDATE runnable_workloads SET left_count = {} WHERE workload_id = {}",
                     c.left_before, lit(id(n))));
    ++n;
  }
  auto pins = backend().poll_unpinned(100, a, in(15s), 2);
  ASSERT_TRUE(pins.has_value()) << pins.error().message();
  ASSERT_EQ(pins->size(), std::size(cases));
  std::vector<UnpinItem> items;
  for (const WorkloadPin& p : *pins) {
    items.push_back({p.workload_id, UnpinMode::leave, p.expires_at, {}, 2});
  }
  ASSERT_TRUE(backend().unpin_workloads(a, items).has_value());
  n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left_before);
    EXPECT_EQ(
        scalar(fmt::format(
            "SELECT EXTRACT(EPOCH FROM w.expires_at - f.expires_at + interval '1 s')::bigint "
            "|| '/' || w.left_count FROM runnable_workloads w, runnable_workloads f "
            "WHERE w.workload_id = {} AND f.workload_id = {}",
            lit(id(n)), lit(id(1)))),
        fmt::format("{}/{}", c.backoff_s, std::min<std::int64_t>(c.left_before + 1, 2147483647)));
    ++n;
  }
  EXPECT_EQ(backend().count_left(a).value(), static_cast<std::int64_t>(std::size(cases)));
  EXPECT_EQ(backend().count_left(id<NodeId>(200)).value(), 0);
}

TEST_F(WorkloadTest, PollSkipsRowsLockedByAnotherTransaction) {
  three_workloads();
  auto locker = pool().acquire();
  ASSERT_TRUE(locker->execute_script("BEGIN").has_value());
  ASSERT_TRUE(locker
                  ->execute_script(fmt::format("SELECT 1 FROM runnable_workloads WHERE "
                                               "workload_id = {} FOR UPDATE",
                                               lit(id(1)))
                                       .c_str())
                  .has_value());
  auto got = backend().poll_unpinned(10, id<NodeId>(100), in(15s));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(ids_of(*got), (std::set<InstanceId>{id(2), id(3)}));
  ASSERT_TRUE(locker->execute_script("ROLLBACK").has_value());
}

TEST_F(WorkloadTest, ConcurrentPollersNeverClaimARowTwice) {
  constexpr std::uint32_t rows = 200;
  exec(fmt::format(
      "INSERT INTO vm_runtime_snapshots (vm_id, executable_id, snapshot) "
      "SELECT ('01000000-0000-0000-0000-' || lpad(to_hex(g), 12, '0'))::uuid, "
      "gen_random_uuid(), '\\x01' FROM generate_series(1, {0}) g; "
      "INSERT INTO runnable_workloads (workload_id) SELECT vm_id FROM vm_runtime_snapshots",
      rows));
  std::mutex m;
  std::vector<InstanceId> claimed;
  std::vector<std::thread> threads;
  std::atomic<bool> failed{false};
  for (std::uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (;;) {
        auto got = backend().poll_unpinned(7, id<NodeId>(1000 + t), in(60s));
        if (!got) {
          failed = true;
          return;
        }
        if (got->empty()) return;
        std::lock_guard lock(m);
        for (const WorkloadPin& pin : *got) claimed.push_back(pin.workload_id);
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_FALSE(failed.load());
  EXPECT_EQ(claimed.size(), rows);
  EXPECT_EQ(std::set<InstanceId>(claimed.begin(), claimed.end()).size(), rows);
}

TEST_F(WorkloadTest, RefreshAndUnpinTouchOnlyThisNodesPins) {
  three_workloads();
  const NodeId a = id<NodeId>(100), b = id<NodeId>(200);
  auto pins = *backend().poll_unpinned(2, a, in(15s));  // id(1), id(2)
  ASSERT_EQ(pins.size(), 2u);
  auto of_b = *backend().poll_unpinned(1, b, in(15s));  // id(3)
  ASSERT_EQ(of_b.size(), 1u);
  pins.push_back(of_b[0]);

  auto refreshed = backend().refresh_pinnings(a, pins, in(60s));
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().message();
  EXPECT_EQ(ids_of(refreshed->extended), (std::set<InstanceId>{id(1), id(2)}));
  EXPECT_TRUE(refreshed->busy.empty());
  for (const WorkloadPin& pin : refreshed->extended) {
    EXPECT_EQ(pin.expires_at, expiry_of(pin.workload_id));
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM runnable_workloads WHERE expires_at > NOW() + "
                   "interval '50 s'"),
            "2");

  // Node a parks id(1), releases id(2), and tries to park id(3), which b holds.
  std::vector<UnpinItem> items{{id(1), UnpinMode::park, expiry_of(id(1))},
                               {id(2), UnpinMode::release, expiry_of(id(2))},
                               {id(3), UnpinMode::park, expiry_of(id(3))}};
  ASSERT_TRUE(backend().unpin_workloads(a, items).has_value());
  EXPECT_EQ(column("SELECT workload_id::text || ' ' || coalesce(node_id::text, '-') || ' ' || "
                   "(expires_at IS NULL) FROM runnable_workloads ORDER BY workload_id"),
            (std::vector<std::string>{id(2).to_string() + " - true",
                                      id(3).to_string() + " " + b.to_string() + " false"}));
  // The parked instance keeps its snapshot.
  EXPECT_EQ(scalar("SELECT count(*) FROM vm_runtime_snapshots"), "3");

  std::vector<UnpinItem> none;
  ASSERT_TRUE(backend().unpin_workloads(b, none).has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM runnable_workloads WHERE node_id IS NOT NULL"), "1");
}

// A row another transaction holds never makes a refresh, release or park wait: that row is
// skipped and named as held, the others are written. A key-share lock (a foreign key check)
// holds up only the park, which deletes the row.
TEST_F(WorkloadTest, RowsHeldByAnotherTransactionAreSkippedNotWaitedOn) {
  struct Case {
    const char* name;
    const char* lock;  // taken on id(2)
    bool refresh_skips;
    bool release_skips;
    bool park_skips;
  };
  const Case cases[] = {
      {"for update", "FOR UPDATE", true, true, true},
      {"for no key update", "FOR NO KEY UPDATE", true, true, true},
      {"for key share", "FOR KEY SHARE", false, true, true},
  };
  const NodeId a = id<NodeId>(100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM runnable_workloads; DELETE FROM vm_runtime_snapshots");
    three_workloads();
    auto pins = *backend().poll_unpinned(3, a, in(15s));
    ASSERT_EQ(pins.size(), 3u);
    auto locker = pool().acquire();
    ASSERT_TRUE(locker.has_value());
    // No statement below may wait on the lock: one that did would wait until the rollback at the
    // end, that is for ever.
    ASSERT_TRUE(locker->execute_script("BEGIN").has_value());
    ASSERT_TRUE(locker
                    ->execute_script(fmt::format("SELECT 1 FROM runnable_workloads WHERE "
                                                 "workload_id = {} {}",
                                                 lit(id(2)), c.lock)
                                         .c_str())
                    .has_value());

    auto refreshed = backend().refresh_pinnings(a, pins, in(60s));
    ASSERT_TRUE(refreshed.has_value()) << refreshed.error().message();
    const std::set<InstanceId> all{id(1), id(2), id(3)};
    const std::set<InstanceId> held_back =
        c.refresh_skips ? std::set<InstanceId>{id(2)} : std::set<InstanceId>{};
    std::set<InstanceId> extended = all;
    for (const InstanceId& i : held_back) extended.erase(i);
    EXPECT_EQ(ids_of(refreshed->extended), extended);
    EXPECT_EQ(std::set<InstanceId>(refreshed->busy.begin(), refreshed->busy.end()), held_back);
    // A skipped pin keeps its expiry; the next attempt still names it.
    for (const WorkloadPin& pin : pins) {
      if (held_back.count(pin.workload_id) != 0) {
        EXPECT_EQ(expiry_of(pin.workload_id), pin.expires_at);
      }
    }

    // id(1) released, id(2) and id(3) parked.
    std::vector<UnpinItem> items;
    for (const InstanceId& i : {id(1), id(2), id(3)}) {
      items.push_back({i, i == id(1) ? UnpinMode::release : UnpinMode::park, expiry_of(i)});
    }
    auto left = backend().unpin_workloads(a, items);
    ASSERT_TRUE(left.has_value()) << left.error().message();
    EXPECT_EQ(*left, std::vector<InstanceId>{id(2)});
    EXPECT_EQ(column("SELECT workload_id::text || ' ' || coalesce(node_id::text, '-') FROM "
                     "runnable_workloads ORDER BY workload_id"),
              (std::vector<std::string>{id(1).to_string() + " -",
                                        id(2).to_string() + " " + a.to_string()}));
    ASSERT_TRUE(locker->execute_script("ROLLBACK").has_value());

    // Once the row is free, the same item is written.
    const UnpinItem again{id(2), UnpinMode::release, expiry_of(id(2))};
    auto retried = backend().unpin_workloads(a, std::span(&again, 1));
    ASSERT_TRUE(retried.has_value());
    EXPECT_TRUE(retried->empty());
    EXPECT_EQ(scalar("SELECT count(*) FROM runnable_workloads WHERE node_id IS NOT NULL"), "0");
  }
}

// A table lock (LOCK TABLE, a schema change in an open transaction) cannot be skipped like a
// row lock: over a pool with a lock timeout, every workload statement held up by one ends at
// that timeout as a statement that wrote nothing. The claim claims nothing, the refresh and the
// release, park, sleep and leave name every row as skipped; no call fails. Once the lock goes, the
// same calls write as usual.
TEST_F(WorkloadTest, ATableLockEndsEveryWorkloadStatementAtTheLockTimeoutHavingWrittenNothing) {
  struct Case {
    const char* name;
    const char* mode;
  };
  const Case cases[] = {
      {"access exclusive: blocks readers too", "ACCESS EXCLUSIVE"},
      {"share row exclusive: blocks only writers", "SHARE ROW EXCLUSIVE"},
      {"share: what an index build takes", "SHARE"},
  };
  constexpr auto lock_timeout = 200ms;
  // A statement that waited for the lock instead would wait until the watchdog ends it.
  constexpr auto watchdog = 20s;
  auto bounded_pool = postgres_pool::Pool::connect(
      secret_string::SecretString::from_str(db_url()),
      postgres_pool::PoolOptions{.max_connections = 2, .lock_timeout = lock_timeout});
  ASSERT_TRUE(bounded_pool.has_value()) << bounded_pool.error().message();
  const PostgresBackend bounded(*bounded_pool);
  const NodeId a = id<NodeId>(100), b = id<NodeId>(200);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM runnable_workloads; DELETE FROM vm_runtime_snapshots");
    three_workloads();
    register_instance(id(4));  // left unclaimed
    register_instance(id(5));  // claimed first, then left for a minute (its seventh leave)
    exec(
        fmt::format("UPDATE runnable_workloads SET updated_at = NOW() - interval '1 hour', "
                    "left_count = 6 WHERE workload_id = {}",
                    lit(id(5))));
    auto pins = *backend().poll_unpinned(4, a, in(15s));
    ASSERT_EQ(pins.size(), 4u);
    const std::vector<UnpinItem> items{{id(1), UnpinMode::release, expiry_of(id(1))},
                                       {id(2), UnpinMode::park, expiry_of(id(2))},
                                       {id(3), UnpinMode::sleep, expiry_of(id(3)), in(1h)},
                                       {id(5), UnpinMode::leave, expiry_of(id(5)), {}, 2}};
    const std::string rows_before = scalar(
        "SELECT string_agg(workload_id || coalesce(node_id::text, '-') || "
        "coalesce(expires_at::text, '-'), ',' ORDER BY workload_id) FROM "
        "runnable_workloads");

    auto locker = pool().acquire();
    ASSERT_TRUE(locker.has_value());
    ASSERT_TRUE(
        locker
            ->execute_script(
                fmt::format("BEGIN; LOCK TABLE runnable_workloads IN {} MODE", c.mode).c_str())
            .has_value());
    std::promise<void> done;
    std::thread unlock([&, finished = done.get_future()] {
      if (finished.wait_for(watchdog) == std::future_status::timeout) {
        (void)locker->execute_script("ROLLBACK");
      }
    });
    // Each call ends at the lock timeout: not before (the lock was in force), nowhere near the
    // watchdog.
    auto timed = [&](const char* what, auto call) {
      SCOPED_TRACE(what);
      const auto started = std::chrono::steady_clock::now();
      auto r = call();
      const auto took = std::chrono::steady_clock::now() - started;
      EXPECT_GE(took, lock_timeout);
      EXPECT_LT(took, watchdog / 2);
      return r;
    };
    auto claimed = timed("claim", [&] { return bounded.poll_unpinned(3, b, in(15s)); });
    auto refreshed = timed("refresh", [&] { return bounded.refresh_pinnings(a, pins, in(60s)); });
    auto unpinned = timed("unpin", [&] { return bounded.unpin_workloads(a, items); });
    done.set_value();
    unlock.join();

    ASSERT_TRUE(claimed.has_value()) << claimed.error().message();
    EXPECT_TRUE(claimed->empty());
    ASSERT_TRUE(refreshed.has_value()) << refreshed.error().message();
    EXPECT_TRUE(refreshed->extended.empty());
    EXPECT_EQ(std::set<InstanceId>(refreshed->busy.begin(), refreshed->busy.end()),
              (std::set<InstanceId>{id(1), id(2), id(3), id(5)}));
    ASSERT_TRUE(unpinned.has_value()) << unpinned.error().message();
    EXPECT_EQ(std::set<InstanceId>(unpinned->begin(), unpinned->end()),
              (std::set<InstanceId>{id(1), id(2), id(3), id(5)}));
    ASSERT_TRUE(locker->execute_script("ROLLBACK").has_value());
    EXPECT_EQ(scalar("SELECT string_agg(workload_id || coalesce(node_id::text, '-') || "
                     "coalesce(expires_at::text, '-'), ',' ORDER BY workload_id) FROM "
                     "runnable_workloads"),
              rows_before);

    // The lock gone, the next round writes: the same release, park, sleep and leave, and a claim
    // of the released row and the one never claimed.
    auto again = bounded.refresh_pinnings(a, pins, in(60s));
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(ids_of(again->extended), (std::set<InstanceId>{id(1), id(2), id(3), id(5)}));
    std::vector<UnpinItem> renewed = items;
    for (UnpinItem& item : renewed) item.expires_at = expiry_of(item.workload_id);
    auto written = bounded.unpin_workloads(a, renewed);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_TRUE(written->empty());
    auto next = bounded.poll_unpinned(3, b, in(15s));
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(ids_of(*next), (std::set<InstanceId>{id(1), id(4)}));
  }
}

// A node's pin lapses and the same node claims the row again: a refresh, release or park still
// naming the first pin (its expiry) leaves the new pin as it is, while the new pin's own
// statements act on it.
TEST_F(WorkloadTest, StatementsOfAnEarlierPinLeaveTheSameNodesNewerPinAlone) {
  struct Case {
    const char* name;
    std::function<void(const WorkloadPin& stale)> call;
  };
  const NodeId a = id<NodeId>(100);
  const Case cases[] = {
      {"refresh",
       [&](const WorkloadPin& stale) {
         auto got = backend().refresh_pinnings(a, std::span(&stale, 1), in(60s));
         ASSERT_TRUE(got.has_value()) << got.error().message();
         EXPECT_TRUE(got->extended.empty());
         EXPECT_TRUE(got->busy.empty());
       }},
      {"release",
       [&](const WorkloadPin& stale) {
         const UnpinItem item{stale.workload_id, UnpinMode::release, stale.expires_at};
         auto got = backend().unpin_workloads(a, std::span(&item, 1));
         ASSERT_TRUE(got.has_value());
         EXPECT_TRUE(got->empty());
       }},
      {"park",
       [&](const WorkloadPin& stale) {
         const UnpinItem item{stale.workload_id, UnpinMode::park, stale.expires_at};
         auto got = backend().unpin_workloads(a, std::span(&item, 1));
         ASSERT_TRUE(got.has_value());
         EXPECT_TRUE(got->empty());
       }},
      {"sleep",
       [&](const WorkloadPin& stale) {
         const UnpinItem item{stale.workload_id, UnpinMode::sleep, stale.expires_at, in(1h)};
         ASSERT_TRUE(backend().unpin_workloads(a, std::span(&item, 1)).has_value());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM runnable_workloads; DELETE FROM vm_runtime_snapshots");
    register_instance(id(1));
    auto first = backend().poll_unpinned(1, a, in(15s));
    ASSERT_TRUE(first.has_value() && first->size() == 1u);
    exec("UPDATE runnable_workloads SET expires_at = NOW() - interval '1 ms'");
    const WorkloadPin stale{id(1), expiry_of(id(1))};
    auto second = backend().poll_unpinned(1, a, in(15s));
    ASSERT_TRUE(second.has_value() && second->size() == 1u);
    const WorkloadPin fresh = (*second)[0];
    ASSERT_NE(fresh.expires_at, stale.expires_at);

    c.call(stale);
    EXPECT_EQ(scalar(fmt::format("SELECT node_id FROM runnable_workloads WHERE workload_id = {}",
                                 lit(id(1)))),
              a.to_string());
    EXPECT_EQ(expiry_of(id(1)), fresh.expires_at);

    // The newer pin's own statements still reach it.
    auto refreshed = backend().refresh_pinnings(a, std::span(&fresh, 1), in(60s));
    ASSERT_TRUE(refreshed.has_value());
    ASSERT_EQ(ids_of(refreshed->extended), std::set<InstanceId>{id(1)});
    const UnpinItem park{id(1), UnpinMode::park, refreshed->extended[0].expires_at};
    ASSERT_TRUE(backend().unpin_workloads(a, std::span(&park, 1)).has_value());
    EXPECT_EQ(scalar("SELECT count(*) FROM runnable_workloads"), "0");
  }
}

// A row put to sleep keeps its node and takes the wake as its expiry: no node claims it before,
// any node at once after. Sleeping and released rows go back in one call.
TEST_F(WorkloadTest, ASleepingRowIsClaimableByAnyNodeFromItsWake) {
  three_workloads();
  const NodeId a = id<NodeId>(100), b = id<NodeId>(200);
  auto pins = backend().poll_unpinned(3, a, in(15s));
  ASSERT_TRUE(pins.has_value() && pins->size() == 3u);
  std::vector<UnpinItem> items{{id(1), UnpinMode::sleep, expiry_of(id(1)), in(1h)},
                               {id(2), UnpinMode::sleep, expiry_of(id(2)), in(-1s)},
                               {id(3), UnpinMode::release, expiry_of(id(3))}};
  ASSERT_TRUE(backend().unpin_workloads(a, items).has_value());
  EXPECT_EQ(scalar(fmt::format("SELECT node_id::text || ' ' || (expires_at BETWEEN NOW() + "
                               "interval '59 min' AND NOW() + interval '61 min') FROM "
                               "runnable_workloads WHERE workload_id = {}",
                               lit(id(1)))),
            a.to_string() + " true");
  EXPECT_EQ(queries("update:runnable_workloads_sleep"), 1u);
  EXPECT_EQ(queries("update:runnable_workloads_unpin"), 1u);

  // The released row and the one whose wake has passed; the sleeping one stays.
  auto claimed = backend().poll_unpinned(3, b, in(15s));
  ASSERT_TRUE(claimed.has_value()) << claimed.error().message();
  EXPECT_EQ(ids_of(*claimed), (std::set<InstanceId>{id(2), id(3)}));
  EXPECT_EQ(scalar(fmt::format("SELECT node_id FROM runnable_workloads WHERE workload_id = {}",
                               lit(id(1)))),
            a.to_string());
  // Once its wake has passed (moved here rather than waited for: the wake is both its expiry
  // and its place in the claim's order), b claims it too.
  exec(
      fmt::format("UPDATE runnable_workloads SET expires_at = NOW() - interval '1 ms', "
                  "updated_at = NOW() - interval '1 ms' WHERE workload_id = {}",
                  lit(id(1))));
  auto woken = backend().poll_unpinned(3, b, in(15s));
  ASSERT_TRUE(woken.has_value());
  EXPECT_EQ(ids_of(*woken), (std::set<InstanceId>{id(1)}));
}

// A due sleeper takes its place in the claim's order at its wake, as though it had been
// released then: after a row free since before the wakes, before a row released after them,
// and the earlier wake first.
TEST_F(WorkloadTest, DueSleepersAreClaimedInWakeOrderAmongFreedRows) {
  three_workloads();
  const NodeId a = id<NodeId>(100), b = id<NodeId>(200);
  auto pins = backend().poll_unpinned(3, a, in(15s));
  ASSERT_TRUE(pins.has_value() && pins->size() == 3u);
  register_instance(id(4));
  exec(fmt::format(
      "UPDATE runnable_workloads SET updated_at = NOW() - interval '1 min' WHERE workload_id = {}",
      lit(id(4))));
  std::vector<UnpinItem> items{{id(1), UnpinMode::sleep, expiry_of(id(1)), in(-1s)},
                               {id(2), UnpinMode::sleep, expiry_of(id(2)), in(-2s)},
                               {id(3), UnpinMode::release, expiry_of(id(3))}};
  ASSERT_TRUE(backend().unpin_workloads(a, items).has_value());

  std::vector<InstanceId> order;
  for (int i = 0; i < 5; ++i) {
    auto claimed = backend().poll_unpinned(1, b, in(15s));
    ASSERT_TRUE(claimed.has_value()) << claimed.error().message();
    for (const WorkloadPin& pin : *claimed) order.push_back(pin.workload_id);
  }
  EXPECT_EQ(order, (std::vector<InstanceId>{id(4), id(2), id(1), id(3)}));
}

// A claimed row whose workload id is the nil UUID cannot become an identifier: it is released
// again and logged, and the claim goes on with the other rows.
TEST_F(WorkloadTest, AClaimedNilIdIsReleasedAndTheOtherRowsAreClaimed) {
  three_workloads();
  exec(
      "INSERT INTO vm_runtime_snapshots (vm_id, executable_id, snapshot) VALUES "
      "('00000000-0000-0000-0000-000000000000', gen_random_uuid(), '\\x01'); "
      "INSERT INTO runnable_workloads (workload_id, updated_at) VALUES "
      "('00000000-0000-0000-0000-000000000000', NOW() - interval '1 hour')");
  std::mutex m;
  std::vector<std::string> lines;
  log::set_sink_for_testing([&](std::string_view line) {
    std::lock_guard lock(m);
    lines.emplace_back(line);
  });
  auto got = backend().poll_unpinned(10, id<NodeId>(100), in(15s));
  log::set_sink_for_testing(nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(ids_of(*got), (std::set<InstanceId>{id(1), id(2), id(3)}));
  EXPECT_EQ(column("SELECT workload_id::text || ' ' || coalesce(node_id::text, '-') FROM "
                   "runnable_workloads WHERE node_id IS NULL"),
            std::vector<std::string>{"00000000-0000-0000-0000-000000000000 -"});
  std::vector<std::string> reported;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(reported), [](const auto& line) {
    return line.find("claimed a workload row with a nil id; released it") != std::string::npos;
  });
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_NE(reported[0].find("ERROR"), std::string::npos) << reported[0];
}

TEST_F(WorkloadTest, ANegativeLimitIsRefusedBeforeAnyStatement) {
  three_workloads();
  struct Case {
    const char* name;
    std::function<std::optional<Error>()> call;
    const char* label;
  };
  const auto error_of = [](const auto& result) -> std::optional<Error> {
    if (result.has_value()) return std::nullopt;
    return result.error();
  };
  const Case cases[] = {
      {"workload claim",
       [&] { return error_of(backend().poll_unpinned(-1, id<NodeId>(100), in(15s))); },
       "update:runnable_workloads_poll"},
      {"due schedules", [&] { return error_of(backend().poll_due_schedules(in(0s), -1)); },
       "select:schedules_due"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Error> error = c.call();
    ASSERT_TRUE(error.has_value());
    ASSERT_NE(error->get<NegativeLimit>(), nullptr) << error->debug();
    EXPECT_EQ(error->message(), "limit must not be negative, got -1");
    EXPECT_EQ(queries(c.label), 0u);
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM runnable_workloads WHERE node_id IS NULL"), "3");
}

TEST_F(WorkloadTest, ARowWithHalfAPinIsRejected) {
  register_instance(id(1));
  auto conn = pool().acquire();
  auto r = conn->execute_script(
      "UPDATE runnable_workloads SET node_id = gen_random_uuid(), expires_at = NULL");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().sqlstate(), "23514");
}

// The pin statements look each pin up by its key whatever the table's statistics say. Taken
// while no row had a node, they count on almost none having one: a plan that looked for the
// node's rows first would read the whole table on every heartbeat, and, joined by a nested loop,
// compare each of those rows with every pin (10,000 pins: 100 million comparisons).
TEST_F(WorkloadTest, PinStatementsLookEachPinUpByItsKeyWhateverTheStatistics) {
  exec(fmt::format(
      "INSERT INTO vm_runtime_snapshots (vm_id, executable_id, snapshot) "
      "SELECT gen_random_uuid(), {}, '\\x01'::bytea FROM generate_series(1, 200000); "
      "INSERT INTO runnable_workloads (workload_id) SELECT vm_id FROM vm_runtime_snapshots; "
      "ANALYZE runnable_workloads",
      lit(id<WorkflowVersionId>(999999))));
  const NodeId node = id<NodeId>(100);
  exec(fmt::format(
      "UPDATE runnable_workloads SET node_id = {}, expires_at = NOW() + interval '1 minute' "
      "WHERE workload_id IN (SELECT workload_id FROM runnable_workloads ORDER BY workload_id "
      "LIMIT 10000)",
      lit(node)));
  struct Case {
    std::string name;
    const char* statement;
    std::string after_pins;  // the parameters after $3, from `ids` (the pins' keys)
  };
  const Case cases[] = {
      {"refresh", sql::refresh_pinnings, "60000000::bigint"},
      {"release", sql::unpin_workloads, "array_fill(false, ARRAY[cardinality(ids)])"},
      {"sleep", sql::sleep_workloads, "array_fill(1000000::bigint, ARRAY[cardinality(ids)])"},
      {"leave", sql::leave_workloads, "7::bigint, 1000000::bigint, 60000000::bigint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Planned with the values of its parameters, in a session set as the pool sets its own.
    exec(fmt::format(
        "CREATE OR REPLACE FUNCTION pin_plan() RETURNS SETOF text LANGUAGE plpgsql AS $f$\n"
        "DECLARE ids uuid[]; expiries timestamptz[];\n"
        "BEGIN\n"
        "  PERFORM set_config('random_page_cost', '1.1', true);\n"
        "  SELECT array_agg(workload_id), array_agg(expires_at) INTO ids, expiries\n"
        "    FROM runnable_workloads WHERE node_id = {0};\n"
        "  RETURN QUERY EXECUTE $s$EXPLAIN {1}$s$ USING {0}, ids, expiries, {2};\n"
        "END $f$",
        lit(node), c.statement, c.after_pins));
    std::string plan;
    for (const std::string& line : column("SELECT * FROM pin_plan()")) plan += line + "\n";
    EXPECT_EQ(plan.find("Seq Scan on runnable_workloads"), std::string::npos) << plan;
  }
}

class ScheduleTest : public BackendTest {
 protected:
  // A schedule named `name`, due at `next` micros since the epoch.
  void schedule(const std::string& name, std::int64_t next, const std::string& status = "active",
                std::optional<InstanceId> last = std::nullopt) {
    exec(fmt::format(
        "INSERT INTO vm_executables (id, name, version, bytecode) VALUES ({0}, 'wf', '{1}', "
        "'\\x00') ON CONFLICT DO NOTHING; "
        "INSERT INTO schedules (schedule_name, executable_id, definition, initial_snapshot, "
        "status, next_run_at, last_instance_id) VALUES ('{1}', {0}, '\\xd0', '\\xaa', '{2}', "
        "to_timestamp({3}::double precision / 1000000), {4})",
        lit(executable), name, status, next, last ? lit(*last) : "NULL"));
  }
  const WorkflowVersionId executable = id<WorkflowVersionId>(7777);
};

TEST_F(ScheduleTest, DuePollReturnsActiveSchedulesEarliestFirst) {
  const std::int64_t base = 1'700'000'000'000'000;
  schedule("b", base + 2'000'000);
  schedule("a", base + 1'000'000, "active", id(5));
  schedule("paused", base, "paused");
  schedule("later", base + 60'000'000);
  auto due = backend().poll_due_schedules(UtcMicros{base + 10'000'000}, 64);
  ASSERT_TRUE(due.has_value()) << due.error().message();
  ASSERT_EQ(due->size(), 2u);
  EXPECT_EQ((*due)[0], (DueSchedule{"a", {0xd0}, UtcMicros{base + 1'000'000}, id(5)}));
  EXPECT_EQ((*due)[1], (DueSchedule{"b", {0xd0}, UtcMicros{base + 2'000'000}, std::nullopt}));
  EXPECT_EQ(backend().poll_due_schedules(UtcMicros{base + 10'000'000}, 1)->size(), 1u);
}

TEST_F(ScheduleTest, SpawnMatchesOnceBlocksOverlapsAndSkipsPausedSchedules) {
  const std::int64_t t0 = 1'700'000'000'000'000, t1 = t0 + 60'000'000, t2 = t1 + 60'000'000;
  schedule("every", t0);
  schedule("paused", t0, "paused");

  // Two schedulers race on the same occurrence: exactly one spawns.
  std::vector<ScheduleSpawnItem> first{{"every", UtcMicros{t0}, id(1), UtcMicros{t1}, true},
                                       {"paused", UtcMicros{t0}, id(9), UtcMicros{t1}, false}};
  std::vector<ScheduleSpawnItem> rival{{"every", UtcMicros{t0}, id(2), UtcMicros{t1}, true}};
  auto a = backend().register_scheduled_vm_runtimes(first);
  auto b = backend().register_scheduled_vm_runtimes(rival);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(*a, (std::vector<SpawnResult>{SpawnResult::spawned, SpawnResult::not_matched}));
  EXPECT_EQ(*b, std::vector<SpawnResult>{SpawnResult::not_matched});
  EXPECT_EQ(column("SELECT vm_id FROM vm_runtime_snapshots"),
            std::vector<std::string>{id(1).to_string()});
  EXPECT_EQ(column("SELECT workload_id::text || ' ' || (node_id IS NULL) FROM runnable_workloads"),
            std::vector<std::string>{id(1).to_string() + " true"});
  EXPECT_EQ(scalar("SELECT encode(snapshot, 'hex') || ' ' || executable_id FROM "
                   "vm_runtime_snapshots"),
            "aa " + executable.to_string());

  // The previous run is still going: the next occurrence is consumed without an instance.
  std::vector<ScheduleSpawnItem> next{{"every", UtcMicros{t1}, id(3), UtcMicros{t2}, true}};
  EXPECT_EQ(*backend().register_scheduled_vm_runtimes(next),
            std::vector<SpawnResult>{SpawnResult::blocked});
  EXPECT_EQ(scalar("SELECT last_instance_id::text || ' ' || "
                   "(next_run_at = to_timestamp(" +
                   std::to_string(t2) +
                   "::double precision / 1000000)) FROM schedules WHERE schedule_name = 'every'"),
            id(1).to_string() + " true");
  EXPECT_EQ(scalar("SELECT count(*) FROM vm_runtime_snapshots"), "1");

  // Once it has an outcome, the next occurrence spawns.
  exec("INSERT INTO vm_execution_results (vm_id, result) VALUES (" + lit(id(1)) + ", '\\x01')");
  std::vector<ScheduleSpawnItem> after{
      {"every", UtcMicros{t2}, id(4), UtcMicros{t2 + 60'000'000}, true}};
  EXPECT_EQ(*backend().register_scheduled_vm_runtimes(after),
            std::vector<SpawnResult>{SpawnResult::spawned});
  EXPECT_EQ(scalar("SELECT last_instance_id FROM schedules WHERE schedule_name = 'every'"),
            id(4).to_string());

  EXPECT_EQ(queries("update:schedules_spawn"), 4u);
  EXPECT_EQ(batch_sizes("update:schedules_spawn"), (std::vector<double>{2, 1, 1, 1}));
}

// No identifier can hold the nil UUID: a row holding it where an id is read back fails the
// call with NilId naming the column, instead of handing out a nil id.
TEST_F(ScheduleTest, ANilUuidReadBackWhereAnIdIsExpectedFailsTheCall) {
  const std::string nil = "'00000000-0000-0000-0000-000000000000'::uuid";
  const std::int64_t base = 1'700'000'000'000'000;
  struct Case {
    const char* name;
    std::string arrange;
    std::function<std::optional<Error>()> call;
    std::string column;
  };
  const auto error_of = [](const auto& result) -> std::optional<Error> {
    if (result.has_value()) return std::nullopt;
    return result.error();
  };
  const Case cases[] = {
      {"executable of a snapshot",
       fmt::format("INSERT INTO vm_runtime_snapshots (vm_id, executable_id, snapshot) VALUES "
                   "({}, {}, '\\x01')",
                   lit(id(2)), nil),
       [&] { return error_of(backend().load_for_revive(id(2))); }, "executable_id"},
      {"last instance of a schedule",
       fmt::format("INSERT INTO vm_executables (id, name, version, bytecode) VALUES ({0}, 'wf', "
                   "'n', '\\x00'); INSERT INTO schedules (schedule_name, executable_id, "
                   "definition, initial_snapshot, status, next_run_at, last_instance_id) VALUES "
                   "('n', {0}, '\\xd0', '\\xaa', 'active', to_timestamp({1}::double precision "
                   "/ 1000000), {2})",
                   lit(executable), base, nil),
       [&] { return error_of(backend().poll_due_schedules(UtcMicros{base + 1}, 64)); },
       "last_instance_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(c.arrange);
    const std::optional<Error> error = c.call();
    ASSERT_TRUE(error.has_value());
    ASSERT_NE(error->get<NilId>(), nullptr) << error->debug();
    EXPECT_EQ(error->get<NilId>()->column, c.column);
    EXPECT_EQ(error->message(), "nil uuid read from " + c.column + " where an id is expected");
  }
}

}  // namespace
}  // namespace trelvon::backend_postgres::testing
