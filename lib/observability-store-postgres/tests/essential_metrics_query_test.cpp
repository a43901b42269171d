#include <trelvon/observability_store_postgres/bringup.hpp>
#include <trelvon/observability_store_postgres/essential_metrics_query.hpp>
#include <trelvon/observability_store_postgres_migrations/migrations.hpp>
#include <trelvon/pg_test_support/test_database.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace trelvon::observability_store_postgres::essential_metrics::query {
namespace {

using secret_string::SecretString;
using namespace std::chrono_literals;

constexpr const char* node_a = "0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3";
constexpr const char* node_b = "ff1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3";

// A row of `essential_metrics_node_samples` as SQL values.
struct Row {
  std::string node;
  std::string at;  // timestamptz text
  int workers = 4;
  int completed = 10;
  std::string last = "NULL";
  std::string dequeue = "ARRAY[1,2,3,4,5,6,7,8,9,10,10]";
  std::string handling = "ARRAY[0,0,0,0,0,0,0,0,0,0,0,0,3]";
};

class EssentialMetricsQueryTest : public pg_test_support::PgTest {
 protected:
  Store store() {
    auto pool = open_write_pool(PoolConfig{SecretString::from_str(db_url()), 4, 600s});
    if (!pool) throw std::runtime_error(pool.error().message());
    if (auto r = observability_store_postgres_migrations::run(*pool); !r) {
      throw std::runtime_error(r.error().message());
    }
    return Store(std::move(*pool));
  }
  static void insert(const Store& s, const std::vector<Row>& rows) {
    for (const auto& r : rows) {
      exec(s, fmt::format(
                  "INSERT INTO essential_metrics_node_samples (node_id, sampled_at, "
                  "worker_pool_size, max_in_flight_actions, in_flight_actions, "
                  "queued_action_dispatches, driven_vm_runtimes, actions_completed_total, "
                  "last_action_completed_at, action_dequeue_seconds_counts, "
                  "action_dequeue_seconds_sum, action_handling_seconds_counts, "
                  "action_handling_seconds_sum, essential_metrics_dropped_total, "
                  "observability_events_dropped_total) VALUES ('{}', '{}', {}, 40, 1, 2, 3, {}, "
                  "{}, {}, 0.5, {}, 1.25, 7, 8)",
                  r.node, r.at, r.workers, r.completed, r.last, r.dequeue, r.handling));
    }
  }
  static void exec(const Store& s, const std::string& sql) {
    auto conn = s.pool().acquire();
    if (auto r = conn->execute_script(sql.c_str()); !r) {
      throw std::runtime_error(r.error().message());
    }
  }
  static std::string summary(const StoredSample& s) {
    return fmt::format("{} {} workers={} completed={} last={} dequeue[0]={} sum={}",
                       s.node_id.to_string().substr(0, 2), s.sampled_at.micros / 1'000'000 % 100000,
                       s.worker_pool_size, s.actions_completed_total,
                       s.last_action_completed_at
                           ? std::to_string(s.last_action_completed_at->micros / 1'000'000 % 100000)
                           : "null",
                       s.action_dequeue_seconds.counts.at(0), s.action_dequeue_seconds.sum);
  }
};

TEST_F(EssentialMetricsQueryTest, DecodingRefusesNegativeFiguresAndWrongBucketCounts) {
  auto s = store();
  struct Case {
    std::string name;
    std::string override_sql;  // replaces one column of an otherwise valid row
    std::string error;
  };
  const std::string valid =
      "SELECT '{}'::uuid AS node_id, now() AS sampled_at, {} AS worker_pool_size, "
      "0::bigint AS max_in_flight_actions, 0::bigint AS in_flight_actions, "
      "0::bigint AS queued_action_dispatches, 0::bigint AS driven_vm_runtimes, "
      "0::bigint AS actions_completed_total, NULL::timestamptz AS last_action_completed_at, "
      "{} AS action_dequeue_seconds_counts, 0.5::float8 AS action_dequeue_seconds_sum, "
      "ARRAY[0,0,0,0,0,0,0,0,0,0,0,0,0]::bigint[] AS action_handling_seconds_counts, "
      "0::float8 AS action_handling_seconds_sum, 0::bigint AS essential_metrics_dropped_total, "
      "{} AS observability_events_dropped_total";
  struct Variant {
    std::string name;
    std::string workers;
    std::string dequeue;
    std::string dropped;
    std::string error;  // empty: decodes
  };
  const Variant variants[] = {
      {"valid", "1::bigint", "ARRAY[0,0,0,0,0,0,0,0,0,0,0]::bigint[]", "0::bigint", ""},
      {"negative figure", "(-1)::bigint", "ARRAY[0,0,0,0,0,0,0,0,0,0,0]::bigint[]", "0::bigint",
       "decoding the result: worker_pool_size: negative value -1"},
      {"ten buckets", "1::bigint", "ARRAY[0,0,0,0,0,0,0,0,0,0]::bigint[]", "0::bigint",
       "decoding the result: action_dequeue_seconds_counts: expected 11 buckets, got 10"},
      {"negative bucket", "1::bigint", "ARRAY[0,0,0,-5,0,0,0,0,0,0,0]::bigint[]", "0::bigint",
       "decoding the result: action_dequeue_seconds_counts: negative value -5"},
      {"negative drop total", "1::bigint", "ARRAY[0,0,0,0,0,0,0,0,0,0,0]::bigint[]", "(-2)::bigint",
       "decoding the result: observability_events_dropped_total: negative value -2"},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    auto conn = s.pool().acquire();
    const std::string sql =
        fmt::format(fmt::runtime(valid), node_a, v.workers, v.dequeue, v.dropped);
    auto rows = conn->query(sql.c_str());
    ASSERT_TRUE(rows) << rows.error().message();
    auto sample = decode_sample(*rows, 0);
    EXPECT_EQ(sample ? "" : sample.error().message(), v.error);
  }
}

TEST_F(EssentialMetricsQueryTest, LatestTakesEachNodesNewestSample) {
  auto s = store();
  EXPECT_EQ(latest(s)->size(), 0u);
  insert(s, {{node_b, "2026-01-01T00:00:10Z", 3},
             {node_a, "2026-01-01T00:00:05Z", 1},
             {node_a, "2026-01-01T00:00:20Z", 2, 11, "'2026-01-01T00:00:19Z'"},
             {node_b, "2026-01-01T00:00:01Z", 9}});
  auto rows = latest(s);
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<std::string> got;
  for (const auto& r : *rows) got.push_back(summary(r));
  // Seconds since 1970 modulo 100000 keep the instants short: 2026-01-01T00:00:00Z is 25600.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "0a 25620 workers=2 completed=11 last=25619 dequeue[0]=1 sum=0.5",
                     "ff 25610 workers=3 completed=10 last=null dequeue[0]=1 sum=0.5"}));
  EXPECT_EQ(rows->front().essential_metrics_dropped_total, 7u);
  EXPECT_EQ(rows->front().observability_events_dropped_total, 8u);
  EXPECT_EQ(rows->front().action_handling_seconds.counts.back(), 3u);
}

TEST_F(EssentialMetricsQueryTest, SeriesAggregatesNonEmptyBucketsFromTheStart) {
  auto s = store();
  insert(s, {{node_a, "2026-01-01T00:00:00Z", 4, 10},
             {node_a, "2026-01-01T00:00:59Z", 5, 12, "'2026-01-01T00:00:58Z'"},
             {node_a, "2026-01-01T00:01:00Z", 4, 13},
             {node_a, "2026-01-01T00:01:30Z", 4, 14},
             // a gap of one bucket, then a sample at `to` (excluded) and one before it
             {node_a, "2026-01-01T00:03:10Z", 7, 20},
             {node_a, "2026-01-01T00:03:20Z", 9, 21},
             {node_b, "2026-01-01T00:00:30Z", 100, 100}});
  const auto node = ids::NodeId::from_str(node_a).value();
  const timestamp::UtcMicros from{1767225600LL * 1'000'000};  // 2026-01-01T00:00:00Z
  const timestamp::UtcMicros to{from.micros + 200LL * 1'000'000};
  auto rows = series(s, node, from, to, 60.0);
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<std::string> got;
  for (const auto& r : *rows) got.push_back(summary(r));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "0a 25600 workers=5 completed=12 last=25658 dequeue[0]=2 sum=1",
                     "0a 25660 workers=4 completed=14 last=null dequeue[0]=2 sum=1",
                     "0a 25780 workers=7 completed=20 last=null dequeue[0]=1 sum=0.5"}));
  EXPECT_EQ(rows->front().action_handling_seconds.counts.back(), 6u);
  EXPECT_TRUE(series(s, node, to, from, 60.0)->empty());
}

}  // namespace
}  // namespace trelvon::observability_store_postgres::essential_metrics::query
