// The plans of the statements a node runs to claim instances, keep and hand back their pins,
// and read and write for the instances it runs (revivals, requests, completions, sleeps,
// snapshots, outcomes), beside 200,000 instances whose statistics know nothing of the newest
// columns: right after an upgrade (the rows were analysed before the migrations that added
// them), or on a database filled since it was made and never analysed. Each statement is
// prepared as the node prepares it (the same parameter types, the pool's planner settings) and
// planned for its values and as a generic plan: none reads the instances' tables whole.
#include "../src/statements.hpp"

#include <trelvon/backend_postgres_migrations/migrations.hpp>
#include <trelvon/batcher/byte_bound.hpp>
#include <trelvon/pg_test_support/test_database.hpp>
#include <trelvon/postgres_pool/pool.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace trelvon::backend_postgres::testing {
namespace {

namespace pg = postgres_pool;
namespace migrations = backend_postgres_migrations;
using pg::Uuid;
using timestamp::UtcMicros;

constexpr int table_rows = 200'000;
constexpr std::uint32_t json_oid = 114;  // EXPLAIN (FORMAT JSON)'s column
// The last schema before the claim read rows left by other builds (`left_by_format`).
constexpr std::size_t before_left_rows = 31;

// A database of its own without the template's schema, dropped at the end.
class EmptyDatabase {
 public:
  EmptyDatabase() {
    std::random_device rd;
    name_ = fmt::format("p_{:016x}", std::uniform_int_distribution<std::uint64_t>{}(rd));
    admin(fmt::format("CREATE DATABASE \"{}\"", name_));
    const std::string admin_url = pg_test_support::TestDatabase::admin_url();
    url_ = admin_url.substr(0, admin_url.rfind('/') + 1) + name_;
  }
  ~EmptyDatabase() {
    try {
      admin(fmt::format("DROP DATABASE IF EXISTS \"{}\" WITH (FORCE)", name_));
    } catch (const std::exception&) {
    }
  }
  EmptyDatabase(const EmptyDatabase&) = delete;
  EmptyDatabase& operator=(const EmptyDatabase&) = delete;
  const std::string& url() const { return url_; }

 private:
  static void admin(const std::string& sql) {
    auto pool = pg::Pool::connect(
        secret_string::SecretString::from_str(pg_test_support::TestDatabase::admin_url()),
        pg::PoolOptions{.max_connections = 1});
    if (!pool) throw std::runtime_error(pool.error().message());
    auto conn = pool->acquire();
    if (!conn) throw std::runtime_error(conn.error().message());
    if (auto r = conn->execute_script(sql.c_str()); !r) {
      throw std::runtime_error(r.error().message());
    }
  }
  std::string name_;
  std::string url_;
};

// The pins one node holds in the table, as the node reads them back from its claims.
struct Pins {
  Uuid node;
  std::vector<Uuid> ids;
  std::vector<UtcMicros> expiries;
};

// One statement and its parameters, bound as the backend binds them, for `n` of the node's pins
// (the claim: a limit of `n`).
struct Statement {
  const char* name;
  const char* sql;
  std::function<pg::Params(const Pins&, std::size_t n)> params;
};

std::vector<Statement> statements() {
  const auto first = [](const std::vector<Uuid>& v, std::size_t n) {
    return std::span<const Uuid>(v).first(n);
  };
  const auto first_expiries = [](const Pins& p, std::size_t n) {
    return std::span<const UtcMicros>(p.expiries).first(n);
  };
  const auto int8s = [](std::size_t n, std::int64_t v) { return std::vector<std::int64_t>(n, v); };
  static const std::vector<std::uint8_t> byte{1};
  const auto bytes = [](std::size_t n) {
    return std::vector<std::optional<std::span<const std::uint8_t>>>(n, std::span(byte));
  };
  const auto nulls = [](std::size_t n) {
    return std::vector<std::optional<std::span<const std::uint8_t>>>(n);
  };
  // The keys (instance, promise) of a request, completion or sleep of each pinned instance.
  const auto keys = [=](const Pins& p, std::size_t n) {
    pg::Params q;
    q.add_uuid_array(first(p.ids, n)).add_int8_array(int8s(n, 1));
    return q;
  };
  return {
      {"poll_unpinned", sql::poll_unpinned,
       [](const Pins& p, std::size_t n) {
         pg::Params q;
         q.add_int8(static_cast<std::int64_t>(n)).add_uuid(p.node).add_int8(15'000'000).add_int8(7);
         return q;
       }},
      {"refresh_pinnings", sql::refresh_pinnings,
       [=](const Pins& p, std::size_t n) {
         pg::Params q;
         q.add_uuid(p.node)
             .add_uuid_array(first(p.ids, n))
             .add_timestamptz_array(first_expiries(p, n))
             .add_int8(15'000'000);
         return q;
       }},
      {"unpin_workloads", sql::unpin_workloads,
       [=](const Pins& p, std::size_t n) {
         pg::Params q;
         q.add_uuid(p.node)
             .add_uuid_array(first(p.ids, n))
             .add_timestamptz_array(first_expiries(p, n))
             .add_bool_array(std::vector<bool>(n, false));
         return q;
       }},
      {"sleep_workloads", sql::sleep_workloads,
       [=](const Pins& p, std::size_t n) {
         pg::Params q;
         q.add_uuid(p.node)
             .add_uuid_array(first(p.ids, n))
             .add_timestamptz_array(first_expiries(p, n))
             .add_int8_array(int8s(n, 1'000'000));
         return q;
       }},
      {"leave_workloads", sql::leave_workloads,
       [=](const Pins& p, std::size_t n) {
         pg::Params q;
         q.add_uuid(p.node)
             .add_uuid_array(first(p.ids, n))
             .add_timestamptz_array(first_expiries(p, n))
             .add_int8(7)
             .add_int8(1'000'000)
             .add_int8(60'000'000);
         return q;
       }},
      {"count_left", sql::count_left,
       [](const Pins& p, std::size_t) {
         pg::Params q;
         q.add_uuid(p.node);
         return q;
       }},
      {"insert_requests", sql::insert_requests,
       [=](const Pins& p, std::size_t n) {
         pg::Params q;
         q.add_uuid_array(first(p.ids, n))
             .add_int8_array(int8s(n, 1))
             .add_int8_array(int8s(n, 1))
             .add_bytea_array(bytes(n))
             .add_uuid(p.node)
             .add_int8(15'000'000);
         return q;
       }},
      {"lock_requests", sql::lock_requests,
       [=](const Pins& p, std::size_t n) {
         pg::Params q;
         q.add_uuid_array(first(p.ids, n))
             .add_uuid(p.node)
             .add_int8(15'000'000)
             .add_int8(static_cast<std::int64_t>(batcher::default_max_bytes))
             .add_uuid_array(first(p.ids, n))
             .add_int8_array(int8s(n, 2));
         return q;
       }},
      {"insert_chunks", sql::insert_chunks,
       [=](const Pins& p, std::size_t n) {
         pg::Params q;
         q.add_uuid_array(first(p.ids, n))
             .add_bytea_array(bytes(n))
             .add_bytea_array(bytes(n))
             .add_uuid(p.node);
         return q;
       }},
      {"store_snapshots", sql::store_snapshots,
       [=](const Pins& p, std::size_t n) {
         pg::Params q;
         q.add_uuid_array(first(p.ids, n))
             .add_bytea_array(bytes(n))
             .add_uuid(p.node)
             .add_bytea_array(nulls(n))
             .add_uuid_array({})
             .add_bytea_array({})
             .add_int8_array(int8s(n, 0));
         return q;
       }},
      {"record_outcomes", sql::record_outcomes,
       [=](const Pins& p, std::size_t n) {
         pg::Params q;
         q.add_uuid_array(first(p.ids, n))
             .add_bytea_array(bytes(n))
             .add_bytea_array(nulls(n))
             .add_uuid(p.node);
         return q;
       }},
      {"load_for_revive", sql::load_for_revive,
       [](const Pins& p, std::size_t) {
         pg::Params q;
         q.add_uuid(p.ids.front());
         return q;
       }},
      {"read_for_revival", sql::read_for_revival,
       [=](const Pins& p, std::size_t n) {
         pg::Params q;
         q.add_uuid_array(first(p.ids, n))
             .add_int8(static_cast<std::int64_t>(batcher::default_max_bytes));
         return q;
       }},
      {"renew_requests", sql::renew_requests,
       [=](const Pins& p, std::size_t n) {
         pg::Params q;
         q.add_uuid_array(first(p.ids, n))
             .add_int8_array(int8s(n, 1))
             .add_uuid(p.node)
             .add_int8(15'000'000);
         return q;
       }},
      {"verify_requests", sql::verify_requests, keys},
      {"requests_held_elsewhere", sql::requests_held_elsewhere,
       [=](const Pins& p, std::size_t n) {
         pg::Params q;
         q.add_uuid_array(first(p.ids, n))
             .add_uuid(p.node)
             .add_uuid_array(first(p.ids, n))
             .add_int8_array(int8s(n, 1));
         return q;
       }},
      {"insert_completions", sql::insert_completions,
       [=](const Pins& p, std::size_t n) {
         pg::Params q;
         q.add_uuid_array(first(p.ids, n))
             .add_int8_array(int8s(n, 1))
             .add_int8_array(int8s(n, 1))
             .add_bytea_array(bytes(n));
         return q;
       }},
      {"poll_completions", sql::poll_completions,
       [=](const Pins& p, std::size_t n) {
         pg::Params q = keys(p, n);
         q.add_int8(static_cast<std::int64_t>(batcher::default_max_bytes));
         return q;
       }},
      {"ack_completions", sql::ack_completions, keys},
      {"insert_sleeps", sql::insert_sleeps,
       [=](const Pins& p, std::size_t n) {
         pg::Params q;
         q.add_uuid_array(first(p.ids, n))
             .add_int8_array(int8s(n, 1))
             .add_int8_array(int8s(n, 1))
             .add_int8_array(int8s(n, 1'000'000));
         return q;
       }},
      {"poll_due_sleeps", sql::poll_due_sleeps, keys},
      {"sleep_wakes", sql::sleep_wakes, keys},
      {"ack_sleeps", sql::ack_sleeps, keys},
      {"stored_chunks", sql::stored_chunks,
       [=](const Pins& p, std::size_t n) {
         pg::Params q;
         q.add_uuid_array(first(p.ids, n)).add_bytea_array(bytes(n));
         return q;
       }},
  };
}

std::string type_name(std::uint32_t oid) {
  static const std::map<std::uint32_t, const char*> names = {
      {pg::oid::boolean, "boolean"},
      {pg::oid::bytea, "bytea"},
      {pg::oid::int8, "bigint"},
      {pg::oid::uuid, "uuid"},
      {pg::oid::timestamptz, "timestamptz"},
      {pg::oid::boolean_array, "boolean[]"},
      {pg::oid::bytea_array, "bytea[]"},
      {pg::oid::int8_array, "bigint[]"},
      {pg::oid::timestamptz_array, "timestamptz[]"},
      {pg::oid::uuid_array, "uuid[]"},
  };
  auto found = names.find(oid);
  if (found == names.end()) throw std::runtime_error(fmt::format("no name for type {}", oid));
  return found->second;
}

// The tables of the instances (a row each), which a plan must never read whole.
bool instances_table(const std::string& relation) {
  return relation == "runnable_workloads" || relation == "vm_runtime_snapshots";
}

// The instances' tables a plan reads whole (its sequential scans), its init plans and CTEs
// included.
void sequential_scans(const nlohmann::json& node, std::vector<std::string>& out) {
  const std::string relation = node.value("Relation Name", "");
  if (node.value("Node Type", "") == "Seq Scan" && instances_table(relation)) {
    out.push_back(relation);
  }
  if (auto plans = node.find("Plans"); plans != node.end()) {
    for (const nlohmann::json& child : *plans) sequential_scans(child, out);
  }
}

class StatementPlans : public ::testing::Test {
 protected:
  void open(const std::string& url) {
    auto pool = pg::Pool::connect(secret_string::SecretString::from_str(url),
                                  pg::PoolOptions{.max_connections = 2});
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    pool_.emplace(std::move(*pool));
  }

  void exec(const std::string& sql) {
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    auto r = conn->execute_script(sql.c_str());
    ASSERT_TRUE(r.has_value()) << r.error().message() << "\n" << sql;
  }

  std::vector<std::string> column(const std::string& sql) {
    auto conn = pool_->acquire();
    auto rows = conn->query(
        fmt::format("SELECT coalesce(v::text, 'NULL') AS v FROM ({}) AS q(v)", sql).c_str());
    if (!rows) throw std::runtime_error(rows.error().message() + "\n" + sql);
    auto col = rows->column("v", pg::oid::text).value();
    std::vector<std::string> out;
    for (std::size_t i = 0; i < rows->size(); ++i) out.push_back(rows->text(i, col).value());
    return out;
  }

  // The instances and their due rows, oldest first; the table is left to the test's own
  // analyses (the automatic ones would gather the statistics whose absence is tested).
  void fill() {
    exec(
        "ALTER TABLE runnable_workloads SET (autovacuum_enabled = false); "
        "ALTER TABLE vm_runtime_snapshots SET (autovacuum_enabled = false)");
    exec(fmt::format(
        "INSERT INTO vm_runtime_snapshots (vm_id, executable_id, snapshot) "
        "SELECT gen_random_uuid(), '00000000-0000-4000-8000-000000000001', '\\x01'::bytea "
        "FROM generate_series(1, {})",
        table_rows));
    exec(
        "INSERT INTO runnable_workloads (workload_id, updated_at) "
        "SELECT vm_id, NOW() - interval '1 day' + row_number() OVER () * interval '1 ms' "
        "FROM vm_runtime_snapshots");
  }

  // The node's pins: the 500 oldest rows, claimed after any analysis.
  void pin() {
    pins_.node = Uuid::new_v4();
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn.has_value());
    pg::Params p;
    p.add_uuid(pins_.node);
    auto rows = conn->query(
        "UPDATE runnable_workloads SET node_id = $1, expires_at = NOW() + interval '1 hour', "
        "updated_at = NOW() WHERE workload_id IN ("
        "SELECT workload_id FROM runnable_workloads ORDER BY updated_at LIMIT 500) "
        "RETURNING workload_id, expires_at",
        p);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    auto id = rows->column("workload_id", pg::oid::uuid).value();
    auto expiry = rows->column("expires_at", pg::oid::timestamptz).value();
    for (std::size_t i = 0; i < rows->size(); ++i) {
      pins_.ids.push_back(rows->uuid(i, id).value());
      pins_.expiries.push_back(rows->timestamptz(i, expiry).value());
    }
    ASSERT_EQ(pins_.ids.size(), 500u);
  }

  // Every statement planned for its values at each size (as a prepared statement's first runs
  // are, and later ones while such plans cost less than the generic one), and its generic plan
  // prepared with the node's parameter types, in a session set up as the pool sets its own (and
  // at the server's default page cost): no sequential scan of the instances' tables.
  void expect_plans_by_key() {
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn.has_value());
    const auto expect_by_key = [](tl::expected<pg::Rows, pg::Error> explained) {
      ASSERT_TRUE(explained.has_value()) << explained.error().message();
      auto col = explained->column("QUERY PLAN", json_oid);
      ASSERT_TRUE(col.has_value()) << col.error().message();
      const nlohmann::json plan = nlohmann::json::parse(explained->text(0, *col).value());
      std::vector<std::string> scanned;
      sequential_scans(plan.at(0).at("Plan"), scanned);
      EXPECT_TRUE(scanned.empty())
          << "reads " << fmt::format("{}", fmt::join(scanned, ", ")) << " whole:\n"
          << plan.dump(1);
    };
    for (const char* page_cost : {"1.1", "4"}) {
      ASSERT_TRUE(
          conn->execute_script(fmt::format("SET random_page_cost = {}", page_cost).c_str()));
      for (const Statement& s : statements()) {
        for (std::size_t n : {1, 2, 5, 25, 100, 500}) {
          SCOPED_TRACE(fmt::format("{} planned for {} of the node's pins, random_page_cost {}",
                                   s.name, n, page_cost));
          expect_by_key(conn->query(fmt::format("EXPLAIN (FORMAT JSON) {}", s.sql).c_str(),
                                    s.params(pins_, n)));
        }
        SCOPED_TRACE(fmt::format("{}, generic plan, random_page_cost {}", s.name, page_cost));
        const pg::Params params = s.params(pins_, 1);
        std::vector<std::string> types;
        for (std::uint32_t t : params.types()) types.push_back(type_name(t));
        ASSERT_TRUE(conn->execute_script(
            fmt::format("DEALLOCATE ALL; SET plan_cache_mode = force_generic_plan; "
                        "PREPARE s ({}) AS {}",
                        fmt::join(types, ", "), s.sql)
                .c_str()));
        // A generic plan is the same whatever the values.
        const std::vector<std::string> nulls(types.size(), "NULL");
        expect_by_key(conn->query(
            fmt::format("EXPLAIN (FORMAT JSON) EXECUTE s ({})", fmt::join(nulls, ", ")).c_str()));
        ASSERT_TRUE(conn->execute_script("DEALLOCATE ALL; RESET plan_cache_mode"));
      }
    }
  }

  // The columns of `runnable_workloads` that have statistics.
  std::vector<std::string> analysed_columns() {
    return column(
        "SELECT attname::text FROM pg_stats WHERE tablename = 'runnable_workloads' "
        "ORDER BY attname");
  }

  std::optional<pg::Pool> pool_;
  Pins pins_;
};

// The table as the build before left it, its rows analysed, then this build's migrations: the
// new columns have no statistics until an analysis that no migration made.
TEST_F(StatementPlans, RightAfterTheUpgradeEveryStatementReadsByKey) {
  EmptyDatabase db;
  ASSERT_NO_FATAL_FAILURE(open(db.url()));
  ASSERT_GT(migrations::migrations().size(), before_left_rows);
  auto before = migrations::run_list(*pool_, migrations::migrations().first(before_left_rows));
  ASSERT_TRUE(before.has_value()) << before.error().message();
  ASSERT_NO_FATAL_FAILURE(fill());
  ASSERT_NO_FATAL_FAILURE(exec("ANALYZE runnable_workloads, vm_runtime_snapshots"));
  auto upgraded = migrations::run(*pool_);
  ASSERT_TRUE(upgraded.has_value()) << upgraded.error().message();
  ASSERT_NO_FATAL_FAILURE(pin());
  const std::vector<std::string> analysed = {"expires_at", "node_id", "updated_at", "workload_id"};
  ASSERT_EQ(analysed_columns(), analysed);
  expect_plans_by_key();
  EXPECT_EQ(analysed_columns(), analysed);
}

// A database made by this build and filled since, before any analysis.
TEST_F(StatementPlans, OnAFreshDatabaseNeverAnalysedEveryStatementReadsByKey) {
  EmptyDatabase db;
  ASSERT_NO_FATAL_FAILURE(open(db.url()));
  auto migrated = migrations::run(*pool_);
  ASSERT_TRUE(migrated.has_value()) << migrated.error().message();
  ASSERT_NO_FATAL_FAILURE(fill());
  ASSERT_NO_FATAL_FAILURE(pin());
  ASSERT_EQ(analysed_columns(), std::vector<std::string>{});
  expect_plans_by_key();
  EXPECT_EQ(analysed_columns(), std::vector<std::string>{});
}

}  // namespace
}  // namespace trelvon::backend_postgres::testing
