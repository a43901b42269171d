#include <trelvon/observability_bringup/bringup.hpp>
#include <trelvon/observability_store_postgres_migrations/migrations.hpp>
#include <trelvon/pg_test_support/test_database.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace trelvon::observability_bringup {
namespace {

namespace osp = observability_store_postgres;
using secret_string::SecretString;

class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<const char*, const char*>> vars)
      : vars_(std::move(vars)) {
    for (auto [k, v] : vars_) ::setenv(k, v, 1);
  }
  ~ScopedEnv() {
    for (auto [k, v] : vars_) ::unsetenv(k);
  }

 private:
  std::vector<std::pair<const char*, const char*>> vars_;
};

using Env = std::vector<std::pair<const char*, const char*>>;

const osp::PostgresConfig& pg(const ObservabilityConfig& c) {
  return std::get<osp::PostgresConfig>(c.db.backend);
}

TEST(Config, UrlsDefaultInTurn) {
  const auto node_url = SecretString::from_str("postgresql://node@h/engine");
  {
    auto c = ObservabilityConfig::from_env_urls_with_default(node_url);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_EQ(pg(*c).write.url.expose_secret(), "postgresql://node@h/engine");
    EXPECT_EQ(pg(*c).read.url.expose_secret(), "postgresql://node@h/engine");
  }
  {
    ScopedEnv env(Env{{"TRELVON_OBSERVABILITY_DATABASE_URL", "postgresql://obs@h/obs"}});
    auto c = ObservabilityConfig::from_env_urls_with_default(node_url);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(pg(*c).write.url.expose_secret(), "postgresql://obs@h/obs");
    EXPECT_EQ(pg(*c).read.url.expose_secret(), "postgresql://obs@h/obs");
  }
  {
    ScopedEnv env(Env{{"TRELVON_OBSERVABILITY_READ_DATABASE_URL", "postgres://replica/obs"}});
    auto c = ObservabilityConfig::from_env_urls_with_default(node_url);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(pg(*c).write.url.expose_secret(), "postgresql://node@h/engine");
    EXPECT_EQ(pg(*c).read.url.expose_secret(), "postgres://replica/obs");
  }
  {
    // libpq's keyword form, as the node's own database takes it.
    const auto keywords = SecretString::from_str("host=h dbname=engine user=node");
    ScopedEnv env(Env{{"TRELVON_OBSERVABILITY_READ_DATABASE_URL", "postgresql://replica/obs"}});
    auto c = ObservabilityConfig::from_env_urls_with_default(keywords);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_EQ(pg(*c).write.url.expose_secret(), "host=h dbname=engine user=node");
    EXPECT_EQ(pg(*c).read.url.expose_secret(), "postgresql://replica/obs");
  }
}

TEST(Config, ErrorsNeverShowAUrl) {
  struct Case {
    std::string node_url;
    Env env;
    FromEnvError::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"mysql://root:hunter2@h/db",
       {},
       FromEnvError::Kind::unsupported_scheme,
       "unsupported observability database scheme \"mysql\""},
      {"host=h password=hunter2",
       {{"TRELVON_OBSERVABILITY_READ_DATABASE_URL", "mysql://root:hunter2@h/db"}},
       FromEnvError::Kind::read_scheme_differs,
       "observability read database scheme \"mysql\" differs from the keyword form"},
      {"://h/db",
       {},
       FromEnvError::Kind::unsupported_scheme,
       "unsupported observability database scheme \"\""},
      {"root:hunter2@h://db",
       {},
       FromEnvError::Kind::unsupported_scheme,
       "unsupported observability database scheme [redacted]"},
      {"postgresql://root:hunter2@h/db",
       {{"TRELVON_OBSERVABILITY_READ_DATABASE_URL", "mysql://root:hunter2@h/db"}},
       FromEnvError::Kind::read_scheme_differs,
       "observability read database scheme \"mysql\" differs from \"postgresql\""},
      {"postgresql://root:hunter2@h/db",
       {{"TRELVON_OBSERVABILITY_POSTGRES_MAX_CONNECTIONS", "0"}},
       FromEnvError::Kind::postgres,
       "postgres: write max connections: error reading "
       "TRELVON_OBSERVABILITY_POSTGRES_MAX_CONNECTIONS env var: unable to parse: number would be "
       "zero for non-zero type"},
      {"postgresql://root:hunter2@h/db",
       {{"TRELVON_ESSENTIAL_METRICS_SINK_FLUSHERS", "3"}},
       FromEnvError::Kind::essential_metrics,
       "essential metrics: int or default: error reading TRELVON_ESSENTIAL_METRICS_SINK_FLUSHERS "
       "env var: unable to parse: 3 is more than the largest it takes, 2"},
      // The essential metrics are read before the events.
      {"postgresql://root:hunter2@h/db",
       {{"TRELVON_ESSENTIAL_METRICS_SAMPLE_INTERVAL_MS", "0"},
        {"TRELVON_OBSERVABILITY_EVENTS_SINK_BUFFERS", "1"}},
       FromEnvError::Kind::essential_metrics,
       "essential metrics: int or default: error reading "
       "TRELVON_ESSENTIAL_METRICS_SAMPLE_INTERVAL_MS env var: unable to parse: number would be "
       "zero for non-zero type"},
      {"postgresql://root:hunter2@h/db",
       {{"TRELVON_OBSERVABILITY_EVENTS_SINK_BUFFERS", "1"}},
       FromEnvError::Kind::observability_events,
       "observability events: int or default: error reading "
       "TRELVON_OBSERVABILITY_EVENTS_SINK_BUFFERS env var: unable to parse: 1 is less than the "
       "smallest it takes, 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ScopedEnv env(c.env);
    auto r = ObservabilityConfig::from_env_urls_with_default(SecretString::from_str(c.node_url));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().debug().find("hunter2"), std::string::npos);
  }
  EXPECT_EQ(scheme("postgresql://a"), "postgresql");
  EXPECT_EQ(scheme("a"), "");
}

class ThreadSpawn final : public managed_spawner::Spawn {
 public:
  tl::expected<void, task_kit::SpawnError> spawn_body(std::string_view name,
                                                      managed_spawner::TaskBody body) override {
    return set_.spawn({std::string(name)}, [b = std::move(body)]() mutable { return b(); });
  }
  std::size_t join() {
    std::size_t failed = 0;
    while (auto r = set_.join_next()) {
      if (!*r || !**r) ++failed;
    }
    return failed;
  }

 private:
  task_kit::JoinSet<managed_spawner::TaskOutcome> set_;
};

const auto node = *ids::NodeId::from_str("00000000-0000-4000-8000-000000000001");

class BringupTest : public pg_test_support::PgTest {
 protected:
  static ObservabilityConfig config(const std::string& write, const std::string& read) {
    auto c = ObservabilityConfig::from_urls_and_env(SecretString::from_str(write),
                                                    SecretString::from_str(read));
    if (!c) throw std::runtime_error(c.error().message());
    return std::move(*c);
  }
  static std::string one(const osp::Store& s, const char* sql) {
    auto conn = s.pool().acquire();
    auto rows = conn->query(sql);
    if (!rows) throw std::runtime_error(rows.error().message());
    return rows->text(0, *rows->column("v", postgres_pool::oid::text)).value();
  }
};

TEST_F(BringupTest, SeparateDatabaseStartsTwiceAndStops) {
  pg_test_support::TestDatabase observability_db;
  const auto c = config(observability_db.url(), observability_db.url());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ThreadSpawn spawner;
    task_kit::CancellationToken stop, drain;
    // A node id is new at every start of a node.
    auto started =
        start(spawner, Params{c, ids::NodeId::new_uuid_v4(), {}, stop.child(), drain.child()});
    ASSERT_TRUE(started.has_value()) << started.error().message();
    started->emitter->emit(vm_driver::VmDriverPayload{
        *ids::InstanceId::from_str("0a1b2c3d-4e5f-4a7b-8c9d-aebfc0d1e2f3"), 0,
        vm_driver::ObservedVmStarted{}});
    started->emitter.reset();
    stop.cancel();
    EXPECT_EQ(spawner.join(), 0u);
    // Every migration applied, once.
    EXPECT_EQ(one(started->read, "SELECT count(*)::text AS v FROM _schema_migrations"),
              std::to_string(observability_store_postgres_migrations::migrations().size()));
    EXPECT_EQ(one(started->read, "SELECT count(*)::text AS v FROM observability_events"),
              std::to_string(round + 1));
  }
  // The engine's database got nothing.
  auto engine = postgres_pool::Pool::connect(SecretString::from_str(db_url()));
  auto conn = engine->acquire();
  auto rows = conn->query(
      "SELECT count(*)::text AS v FROM information_schema.schemata WHERE schema_name = "
      "'observability'");
  EXPECT_EQ(rows->text(0, *rows->column("v", postgres_pool::oid::text)).value(), "0");
}

// The pools' bounds are not the migrations': they wait for a lock another program's run (or a
// schema change) holds, as long as it holds it.
TEST_F(BringupTest, MigrationsWaitPastThePoolsLockBound) {
  const auto c = config(db_url(), db_url());
  {
    // Applied once already, so that the bookkeeping table exists to be held.
    ThreadSpawn spawner;
    task_kit::CancellationToken stop, drain;
    ASSERT_TRUE(start(spawner, Params{c, node, {}, stop.child(), drain.child()}).has_value());
    stop.cancel();
    EXPECT_EQ(spawner.join(), 0u);
  }
  auto holder = postgres_pool::Pool::connect(SecretString::from_str(db_url()),
                                             postgres_pool::PoolOptions{.max_connections = 1});
  ASSERT_TRUE(holder);
  auto held = holder->acquire();
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->execute_script(
      "BEGIN; LOCK TABLE observability._schema_migrations IN ACCESS EXCLUSIVE MODE"));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    (void)held->execute_script("ROLLBACK");
  });
  ThreadSpawn spawner;
  task_kit::CancellationToken stop, drain;
  auto started = start(spawner, Params{c,
                                       node,
                                       {},
                                       stop.child(),
                                       drain.child(),
                                       {.lock_timeout = std::chrono::milliseconds(100),
                                        .cancel_timeout = std::chrono::milliseconds(100)}});
  release.join();
  ASSERT_TRUE(started.has_value()) << started.error().message();
  started->emitter.reset();  // the events batcher ends once its last sender has gone
  stop.cancel();
  EXPECT_EQ(spawner.join(), 0u);
}

TEST_F(BringupTest, StartFailuresInOrder) {
  pg_test_support::TestDatabase other;
  const std::string unreachable = "postgresql://trelvon:hunter2@127.0.0.1:1/nowhere";
  ThreadSpawn spawner;
  task_kit::CancellationToken stop, drain;
  {
    auto r = start(spawner, Params{config(unreachable, db_url()), node, {}, stop, drain});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StartError::Kind::write_schema_pool);
    EXPECT_EQ(
        r.error().message().rfind(
            "bringing up the observability write pool: connecting the observability pool: ", 0),
        0u)
        << r.error().message();
    EXPECT_EQ(r.error().message().find("hunter2"), std::string::npos);
  }
  {
    auto r = start(spawner, Params{config(db_url(), other.url()), node, {}, stop, drain});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StartError::Kind::read_schema_pool);
    EXPECT_EQ(r.error().message(),
              "bringing up the observability read pool: connecting the observability read pool: "
              "schema observability does not exist");
  }
  {
    auto pool = postgres_pool::Pool::connect(SecretString::from_str(db_url()));
    auto conn = pool->acquire();
    ASSERT_TRUE(conn->execute_script("UPDATE observability._schema_migrations SET checksum = "
                                     "'\\x00' WHERE version = 2")
                    .has_value());
    auto r = start(spawner, Params{config(db_url(), db_url()), node, {}, stop, drain});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StartError::Kind::migrate);
    EXPECT_EQ(r.error().message(),
              "migrating the observability store: migration 2 was previously applied but has "
              "been modified");
  }
  EXPECT_EQ(spawner.join(), 0u);  // nothing was started
}

}  // namespace
}  // namespace trelvon::observability_bringup
