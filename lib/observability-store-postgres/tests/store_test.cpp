#include <trelvon/observability_store_postgres/bringup.hpp>
#include <trelvon/observability_store_postgres/config.hpp>
#include <trelvon/observability_store_postgres/node_modules.hpp>
#include <trelvon/observability_store_postgres/store.hpp>
#include <trelvon/observability_store_postgres_migrations/migrations.hpp>
#include <trelvon/pg_test_support/test_database.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace trelvon::observability_store_postgres {
namespace {

namespace vd = vm_driver;
using secret_string::SecretString;
using namespace std::chrono_literals;

// Sets variables for one scope and restores their absence afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [k, v] : vars) {
      keys_.push_back(k);
      ::setenv(k, v, 1);
    }
  }
  ~ScopedEnv() {
    for (auto* k : keys_) ::unsetenv(k);
  }

 private:
  std::vector<const char*> keys_;
};

TEST(Config, DefaultsAndErrorsInReadingOrder) {
  {
    auto c = PostgresConfig::from_urls_and_env(SecretString::from_str("postgres://a/b"),
                                               SecretString::from_str("postgres://c/d"));
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->write.max_connections, 4u);
    EXPECT_EQ(c->read.max_connections, 4u);
    EXPECT_EQ(c->write.statement_timeout, 600s);
    EXPECT_EQ(c->read.statement_timeout, 10s);
    EXPECT_EQ(c->read.url.expose_secret(), "postgres://c/d");
  }
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    FromEnvError::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {{{"TRELVON_OBSERVABILITY_POSTGRES_MAX_CONNECTIONS", "0"},
        {"TRELVON_OBSERVABILITY_POSTGRES_READ_STATEMENT_TIMEOUT_MS", "x"}},
       FromEnvError::Kind::write_max_connections,
       "write max connections: error reading TRELVON_OBSERVABILITY_POSTGRES_MAX_CONNECTIONS env "
       "var: unable to parse: number would be zero for non-zero type"},
      {{{"TRELVON_OBSERVABILITY_POSTGRES_READ_MAX_CONNECTIONS", "-1"}},
       FromEnvError::Kind::read_max_connections,
       "read max connections: error reading TRELVON_OBSERVABILITY_POSTGRES_READ_MAX_CONNECTIONS "
       "env var: unable to parse: invalid digit found in string"},
      {{{"TRELVON_OBSERVABILITY_POSTGRES_STATEMENT_TIMEOUT_MS", ""}},
       FromEnvError::Kind::write_statement_timeout,
       "write statement timeout: error reading TRELVON_OBSERVABILITY_POSTGRES_STATEMENT_TIMEOUT_MS "
       "env var: unable to parse: cannot parse integer from empty string"},
      {{{"TRELVON_OBSERVABILITY_POSTGRES_READ_STATEMENT_TIMEOUT_MS", "ten"}},
       FromEnvError::Kind::read_statement_timeout,
       "read statement timeout: error reading "
       "TRELVON_OBSERVABILITY_POSTGRES_READ_STATEMENT_TIMEOUT_MS env var: unable to parse: invalid "
       "digit found in string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> keys;
    for (auto [k, v] : c.env) ::setenv(k, v, 1);
    auto r = PostgresConfig::from_urls_and_env(SecretString::from_str("postgres://a/b"),
                                               SecretString::from_str("postgres://a/b"));
    for (auto [k, v] : c.env) ::unsetenv(k);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(ConnectOptions, KeepsTheUrlOptionsAndAddsTheTimeout) {
  struct Case {
    std::string url;
    std::string options;
  };
  const Case cases[] = {
      {"postgresql://u@h/db", "-c statement_timeout=600000"},
      {"postgresql://u@h/db?options=-c%20work_mem%3D64MB",
       "-c work_mem=64MB -c statement_timeout=600000"},
      {"host=h dbname=db", "-c statement_timeout=600000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto o = connect_options(PoolConfig{SecretString::from_str(c.url), 7, 600s});
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->server_options, c.options);
    EXPECT_EQ(o->max_connections, 7u);
  }
}

TEST(ConnectOptions, AnUnparsableUrlIsNeverEchoed) {
  const std::string url = "postgresql://admin:hunter2@db.internal/prod?hunter2=db.internal";
  auto w = open_write_pool(PoolConfig{SecretString::from_str(url), 1, 1s});
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind(), SchemaPoolError::Kind::url);
  // What is wrong, without the URL or any part of it.
  EXPECT_EQ(w.error().message(),
            "invalid observability database URL: invalid database url: an unknown query "
            "parameter");
  auto r = open_read_pool(PoolConfig{SecretString::from_str(url), 1, 1s});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ReadSchemaPoolError::Kind::url);
  for (const auto& text :
       {w.error().message(), w.error().debug(), r.error().message(), r.error().debug()}) {
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("db.internal"), std::string::npos) << text;
  }
}

class StoreTest : public pg_test_support::PgTest {
 protected:
  PoolConfig config(std::chrono::nanoseconds timeout = 600s) {
    return PoolConfig{SecretString::from_str(db_url()), 4, timeout};
  }
  Store store() {
    auto pool = open_write_pool(config());
    if (!pool) throw std::runtime_error(pool.error().message());
    if (auto r = observability_store_postgres_migrations::run(*pool); !r) {
      throw std::runtime_error(r.error().message());
    }
    return Store(std::move(*pool));
  }
  static std::string one(const pg::Pool& pool, const std::string& sql) {
    auto conn = pool.acquire();
    auto rows = conn->query(sql.c_str());
    if (!rows) throw std::runtime_error(rows.error().message());
    auto col = rows->column("v", pg::oid::text);
    return rows->text(0, *col).value();
  }
  static void exec(const pg::Pool& pool, const std::string& sql) {
    auto conn = pool.acquire();
    if (auto r = conn->execute_script(sql.c_str()); !r)
      throw std::runtime_error(r.error().message());
  }
};

TEST_F(StoreTest, LiveNodesWithOtherModulesAreNamedAndOnlyThose) {
  auto s = store();
  const auto self = ids::NodeId::new_uuid_v4();
  struct Other {
    std::string name;
    std::vector<std::string> modules;
    std::optional<std::string> sampled_ago;  // none: never sampled
    bool named;
  };
  const std::vector<std::string> own = {"shop", "mail"};
  const Other others[] = {
      {"the same modules in another order, repeated", {"mail", "shop", "mail"}, "1 second", false},
      {"one module fewer", {"shop"}, "1 second", true},
      {"one module more", {"shop", "mail", "pay"}, "5 seconds", true},
      {"other modules, but silent for two minutes", {"pay"}, "2 minutes", false},
      {"other modules, never sampled", {"pay"}, std::nullopt, false},
  };
  std::vector<NodeModules> expected;
  for (const auto& o : others) {
    SCOPED_TRACE(o.name);
    const auto id = ids::NodeId::new_uuid_v4();
    ASSERT_TRUE(record_user_modules(s.pool(), id, o.modules).has_value());
    if (o.sampled_ago) {
      exec(s.pool(),
           fmt::format("INSERT INTO essential_metrics_node_samples (node_id, sampled_at, "
                       "worker_pool_size, max_in_flight_actions, in_flight_actions, "
                       "queued_action_dispatches, driven_vm_runtimes, actions_completed_total, "
                       "action_dequeue_seconds_counts, action_dequeue_seconds_sum, "
                       "action_handling_seconds_counts, action_handling_seconds_sum, "
                       "essential_metrics_dropped_total) VALUES ('{}', now() - interval '{}', "
                       "0, 0, 0, 0, 0, 0, '{{}}', 0, '{{}}', 0, 0)",
                       id.to_string(), *o.sampled_ago));
    }
    if (o.named)
      expected.push_back({id.to_string(), fmt::format("{}", fmt::join(o.modules, ", "))});
  }
  ASSERT_TRUE(record_user_modules(s.pool(), self, own).has_value());
  std::sort(expected.begin(), expected.end(),
            [](const auto& a, const auto& b) { return a.node_id < b.node_id; });
  auto found = live_nodes_with_other_modules(s.pool(), self, own, std::chrono::seconds(60));
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(*found, expected);
  // Recording again replaces a node's modules: one row per node.
  ASSERT_TRUE(record_user_modules(s.pool(), self, std::vector<std::string>{"shop"}).has_value());
  EXPECT_EQ(one(s.pool(), fmt::format("SELECT array_to_string(user_modules, ',') AS v FROM "
                                      "node_user_modules WHERE node_id = '{}'",
                                      self.to_string())),
            "shop");
}

TEST_F(StoreTest, PoolsCarryTheirSettings) {
  auto s = store();
  EXPECT_EQ(one(s.pool(), "SELECT setting AS v FROM pg_settings WHERE name = 'statement_timeout'"),
            "600000");
  EXPECT_EQ(one(s.pool(), "SELECT current_schema()::text AS v"), "observability");
  EXPECT_EQ(one(s.pool(), "SELECT current_setting('default_transaction_read_only') AS v"), "off");
  auto read = open_read_pool(config(10s));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(one(*read, "SELECT setting AS v FROM pg_settings WHERE name = 'statement_timeout'"),
            "10000");
  EXPECT_EQ(one(*read, "SELECT current_setting('default_transaction_read_only') AS v"), "on");
  EXPECT_EQ(one(*read, "SELECT current_schema()::text AS v"), "observability");
  auto conn = read->acquire();
  auto write = conn->query("DELETE FROM observability_events");
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().sqlstate(), "25006");  // read-only transaction
}

TEST_F(StoreTest, ReadPoolRequiresTheSchema) {
  auto r = open_read_pool(config());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ReadSchemaPoolError::Kind::connect);
  EXPECT_EQ(r.error().message(),
            "connecting the observability read pool: schema observability does not exist");
}

const auto node = *ids::NodeId::from_str("00000000-0000-4000-8000-000000000001");
const auto vm = *ids::InstanceId::from_str("0a1b2c3d-4e5f-4a7b-8c9d-aebfc0d1e2f3");

StoredEvent event(std::uint64_t seq, timestamp::UtcMicros at = timestamp::UtcMicros::now()) {
  return StoredEvent{
      node, seq, at,
      observability_events_payload::Payload{vd::VmDriverPayload{
          vm, seq % 1000, vd::ObservedEffectEmitted{1, vd::SummarySleep{2, 1, 5, false}}}}};
}

TEST(Statement, ParametersAreNumberedAcrossTheStatement) {
  EXPECT_EQ(events_insert_statement(1),
            "INSERT INTO observability_events (node_id, node_sequence, at, kind, payload) VALUES "
            "($1, $2, $3, $4, $5)");
  EXPECT_EQ(events_insert_statement(2),
            "INSERT INTO observability_events (node_id, node_sequence, at, kind, payload) VALUES "
            "($1, $2, $3, $4, $5), ($6, $7, $8, $9, $10)");
  EXPECT_EQ(max_events_per_statement, 13107u);
}

TEST_F(StoreTest, AppendStoresTheRowAsTheSinkDefinesIt) {
  auto s = store();
  const timestamp::UtcMicros at{1'700'000'000'123'456};
  std::vector<StoredEvent> batch{event(0, at), event(18446744073709551615u, at)};
  auto appended = s.append_events(batch);
  ASSERT_TRUE(appended.has_value()) << appended.error().message();
  EXPECT_EQ(one(s.pool(),
                "SELECT string_agg(concat_ws(' ', node_id, node_sequence, "
                "to_char(at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US'), kind), ';' ORDER BY "
                "node_sequence) AS v FROM observability_events"),
            "00000000-0000-4000-8000-000000000001 0 2023-11-14 22:13:20.123456 "
            "vm_driver.effect_emitted.sleep;00000000-0000-4000-8000-000000000001 "
            "9223372036854775807 2023-11-14 22:13:20.123456 vm_driver.effect_emitted.sleep");
  EXPECT_EQ(one(s.pool(),
                "SELECT (payload -> 'observation' -> 'effect' -> 'duration')::text AS v FROM "
                "observability_events WHERE node_sequence = 0"),
            R"({"secs": 1, "nanos": 5})");
  EXPECT_EQ(one(s.pool(), "SELECT last_kind AS v FROM observability_vm_instances"),
            "vm_driver.effect_emitted.sleep");
  // The same key twice: the whole batch fails, nothing of it is stored.
  std::vector<StoredEvent> dup{event(5), event(6), event(5)};
  auto r = s.append_events(dup);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().sqlstate(), "23505");
  EXPECT_EQ(one(s.pool(), "SELECT count(*)::text AS v FROM observability_events"), "2");
}

// A full batch goes through the statement prepared on its connection, the same text again and
// again; it stores its rows as any other, and a failing one stores none of them and leaves the
// statement usable for the next batch.
TEST_F(StoreTest, FullBatchesThroughThePreparedStatementAreStoredWhole) {
  auto s = store();
  constexpr std::size_t full = 3;
  struct Case {
    const char* name;
    std::vector<std::uint64_t> sequences;
    bool stored;
  };
  const Case cases[] = {
      {"a full batch", {0, 1, 2}, true},
      {"the next full batch", {3, 4, 5}, true},
      {"a full batch repeating a key", {6, 7, 6}, false},
      {"a full batch repeating a stored key", {8, 9, 0}, false},
      {"a smaller batch", {10, 11}, true},
      {"a full batch after the failures", {12, 13, 14}, true},
  };
  std::size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<StoredEvent> batch;
    for (std::uint64_t seq : c.sequences) batch.push_back(event(seq));
    auto r = s.append_events(batch, full);
    EXPECT_EQ(r.has_value(), c.stored) << (r ? "" : r.error().message());
    if (c.stored) expected += batch.size();
    EXPECT_EQ(one(s.pool(), "SELECT count(*)::text AS v FROM observability_events"),
              std::to_string(expected));
  }
}

TEST_F(StoreTest, BatchesAroundTheParameterLimitAreStoredWhole) {
  auto s = store();
  struct Case {
    std::size_t size;
    bool duplicate_last;
    std::string stored;
  };
  const Case cases[] = {
      {13107, false, "13107"},
      {13108, false, "13108"},
      {30000, false, "30000"},
      {30000, true, "0"},  // a failure in a later statement stores nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    exec(s.pool(), "DELETE FROM observability_events");
    std::vector<StoredEvent> batch;
    for (std::size_t i = 0; i < c.size; ++i) batch.push_back(event(i));
    if (c.duplicate_last) batch.back() = event(0);
    EXPECT_EQ(s.append_events(batch).has_value(), !c.duplicate_last);
    EXPECT_EQ(one(s.pool(), "SELECT count(*)::text AS v FROM observability_events"), c.stored);
  }
}

TEST_F(StoreTest, RetentionDeletesExactlyTheExpiredRowsInChunks) {
  auto s = store();
  struct Case {
    std::size_t expired;
    std::int64_t chunk;
  };
  const timestamp::UtcMicros cut_off{1'700'000'000'000'000};
  for (const auto& c : {Case{9999, 10000}, Case{10000, 10000}, Case{25, 10}, Case{0, 10}}) {
    SCOPED_TRACE(testing::Message() << c.expired << " rows, chunk " << c.chunk);
    exec(s.pool(), "DELETE FROM observability_events; DELETE FROM observability_vm_instances");
    std::vector<StoredEvent> batch;
    // Expired rows share a few instants (the resume point is inclusive), then one row exactly
    // at the cut-off and one after it survive.
    for (std::size_t i = 0; i < c.expired; ++i) {
      batch.push_back(event(i, timestamp::UtcMicros{cut_off.micros - 1 - std::int64_t(i % 3)}));
    }
    batch.push_back(event(c.expired, cut_off));
    batch.push_back(event(c.expired + 1, timestamp::UtcMicros{cut_off.micros + 1}));
    ASSERT_TRUE(s.append_events(batch).has_value());
    auto deleted = sweep(s.pool(), events_table, cut_off, c.chunk);
    ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
    EXPECT_EQ(*deleted, c.expired);
    EXPECT_EQ(one(s.pool(), "SELECT count(*)::text AS v FROM observability_events"), "2");
  }
}

TEST_F(StoreTest, EventsRetentionSweepsInstancesByTheirLatestEvent) {
  auto s = store();
  const timestamp::UtcMicros cut_off{1'700'000'000'000'000};
  std::vector<StoredEvent> batch{event(0, timestamp::UtcMicros{cut_off.micros - 10}),
                                 event(1, timestamp::UtcMicros{cut_off.micros - 5})};
  ASSERT_TRUE(s.append_events(batch).has_value());
  EventsRetention retention{s};
  EXPECT_EQ(retention.oldest_kept().value(), timestamp::UtcMicros{cut_off.micros - 10});
  EXPECT_EQ(retention.apply_retention(timestamp::UtcMicros{cut_off.micros - 5}).value(), 1u);
  EXPECT_EQ(one(s.pool(), "SELECT count(*)::text AS v FROM observability_vm_instances"), "1");
  EXPECT_EQ(retention.oldest_kept().value(), timestamp::UtcMicros{cut_off.micros - 5});
  EXPECT_EQ(retention.apply_retention(cut_off).value(), 1u);
  EXPECT_EQ(one(s.pool(), "SELECT count(*)::text AS v FROM observability_vm_instances"), "0");
  EXPECT_EQ(retention.oldest_kept().value(), std::nullopt);
  SamplesRetention samples{s};
  EXPECT_EQ(samples.apply_retention(cut_off).value(), 0u);
  EXPECT_EQ(samples.oldest_kept().value(), std::nullopt);
}

essential_metrics_core::NodeSample sample(std::int64_t at_micros) {
  essential_metrics_core::NodeSample s{.node_id = node, .sampled_at = {at_micros}};
  s.action_dequeue_seconds.counts.assign(11, 0);
  s.action_handling_seconds.counts.assign(13, 0);
  return s;
}

TEST(Statement, SampleParametersAreNumberedAcrossTheStatement) {
  const std::string two = samples_insert_statement(2);
  EXPECT_TRUE(two.starts_with(
      "INSERT INTO essential_metrics_node_samples (node_id, sampled_at, worker_pool_size, "
      "max_in_flight_actions, in_flight_actions, queued_action_dispatches, driven_vm_runtimes, "
      "actions_completed_total, last_action_completed_at, action_dequeue_seconds_counts, "
      "action_dequeue_seconds_sum, action_handling_seconds_counts, action_handling_seconds_sum, "
      "essential_metrics_dropped_total, observability_events_dropped_total) VALUES ($1, $2, "))
      << two;
  EXPECT_TRUE(
      two.ends_with("$14, $15), ($16, $17, $18, $19, $20, $21, $22, $23, $24, $25, $26, "
                    "$27, $28, $29, $30)"))
      << two;
  EXPECT_EQ(max_samples_per_statement, 4369u);
}

TEST_F(StoreTest, AppendSamplesStoresTheRowAsTheSinkDefinesIt) {
  auto s = store();
  constexpr std::uint64_t huge = 18446744073709551615u;
  auto full = sample(1'700'000'000'123'456);
  full.worker_pool_size = 4;
  full.max_in_flight_actions = 16;
  full.in_flight_actions = 3;
  full.queued_action_dispatches = 2;
  full.driven_vm_runtimes = 5;
  full.actions_completed_total = huge;
  full.last_action_completed_at = timestamp::UtcMicros{1'700'000'000'000'001};
  full.action_dequeue_seconds = {{0, 1, 1, 1, 2, 2, 2, 2, 2, 2, huge}, 0.125};
  full.action_handling_seconds = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1}, 45.5};
  full.essential_metrics_dropped_total = 7;
  full.observability_events_dropped_total = huge;
  std::vector<essential_metrics_core::NodeSample> batch{full, sample(1'700'000'010'000'000)};
  auto appended = s.append_samples(batch);
  ASSERT_TRUE(appended.has_value()) << appended.error().message();
  EXPECT_EQ(
      one(s.pool(),
          "SELECT string_agg(concat_ws(' ', node_id, "
          "to_char(sampled_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US'), worker_pool_size, "
          "max_in_flight_actions, in_flight_actions, queued_action_dispatches, driven_vm_runtimes, "
          "actions_completed_total, coalesce(to_char(last_action_completed_at AT TIME ZONE 'UTC', "
          "'YYYY-MM-DD HH24:MI:SS.US'), 'null'), action_dequeue_seconds_counts, "
          "action_dequeue_seconds_sum, action_handling_seconds_counts, "
          "action_handling_seconds_sum, essential_metrics_dropped_total, "
          "observability_events_dropped_total), ';' ORDER BY sampled_at) AS v "
          "FROM essential_metrics_node_samples"),
      "00000000-0000-4000-8000-000000000001 2023-11-14 22:13:20.123456 4 16 3 2 5 "
      "9223372036854775807 2023-11-14 22:13:20.000001 "
      "{0,1,1,1,2,2,2,2,2,2,9223372036854775807} 0.125 {0,0,0,0,0,0,0,0,0,1,1,1,1} 45.5 7 "
      "9223372036854775807;"
      "00000000-0000-4000-8000-000000000001 2023-11-14 22:13:30.000000 0 0 0 0 0 0 null "
      "{0,0,0,0,0,0,0,0,0,0,0} 0 {0,0,0,0,0,0,0,0,0,0,0,0,0} 0 0 0");
  // The same node and instant again: the whole batch fails, nothing of it is stored.
  std::vector<essential_metrics_core::NodeSample> dup{sample(1), sample(1'700'000'000'123'456)};
  auto r = s.append_samples(dup);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().sqlstate(), "23505");
  EXPECT_EQ(one(s.pool(), "SELECT count(*)::text AS v FROM essential_metrics_node_samples"), "2");
}

TEST_F(StoreTest, SampleBatchesAroundTheParameterLimitAreStoredWhole) {
  auto s = store();
  struct Case {
    std::size_t size;
    bool duplicate_last;
    std::string stored;
  };
  const Case cases[] = {
      {4369, false, "4369"},
      {4370, false, "4370"},
      {9000, true, "0"},  // a failure in a later statement stores nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    exec(s.pool(), "DELETE FROM essential_metrics_node_samples");
    std::vector<essential_metrics_core::NodeSample> batch;
    for (std::size_t i = 0; i < c.size; ++i) batch.push_back(sample(std::int64_t(i)));
    if (c.duplicate_last) batch.back() = sample(0);
    EXPECT_EQ(s.append_samples(batch).has_value(), !c.duplicate_last);
    EXPECT_EQ(one(s.pool(), "SELECT count(*)::text AS v FROM essential_metrics_node_samples"),
              c.stored);
  }
}

TEST_F(StoreTest, StatementTimeoutFailsTheStatement) {
  // Long enough for the schema check that opening the pool runs on a loaded machine, far
  // shorter than the sleep.
  auto pool = open_write_pool(config(1s));
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  auto conn = pool->acquire();
  auto r = conn->query("SELECT pg_sleep(30)");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().sqlstate(), "57014");  // canceled by statement_timeout
}

}  // namespace
}  // namespace trelvon::observability_store_postgres
