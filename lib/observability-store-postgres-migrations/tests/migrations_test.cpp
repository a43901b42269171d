/*
 * Checks the migrations against a PostgreSQL database, and through them the triggers that fold
 * events into one row per VM. A plain test pins the list itself; the others open a pool on the
 * `observability` schema, run the migrations and compare rows read back as text. The trigger tests
 * describe events as small structs, turn each batch into one INSERT statement and clear both
 * tables before each case, so that a case depends only on its own batches and their order. The
 * last test sets a partly migrated schema against an open insert to check the lock order.
 */
#include <trelvon/observability_store_postgres_migrations/migrations.hpp>
#include <trelvon/pg_test_support/test_database.hpp>
#include <trelvon/postgres_schema_pool/schema_pool.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace trelvon::observability_store_postgres_migrations {
namespace {

namespace pg = postgres_pool;
using secret_string::SecretString;

class MigrationsTest : public pg_test_support::PgTest {
 protected:
  // Each call opens a new pool of at most two connections, so a test can hold several pools on one
  // database. It throws on failure, because the ASSERT macros can't be used in a function that
  // returns a value.
  pg::Pool pool() {
    auto p = postgres_schema_pool::connect_creating_schema(
        SecretString::from_str(db_url()),
        postgres_schema_pool::search_path(pg::PoolOptions{.max_connections = 2}, "observability"),
        "observability");
    if (!p) throw std::runtime_error(p.error().message());
    return std::move(*p);
  }
  // The query must return a column named `v` of type text, which is why the callers cast counts
  // and catalog names with ::text.
  std::vector<std::string> strings(const pg::Pool& p, const std::string& sql) {
    auto conn = p.acquire();
    auto rows = conn->query(sql.c_str());
    if (!rows) throw std::runtime_error(rows.error().message());
    auto col = rows->column("v", pg::oid::text);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < rows->size(); ++i) out.push_back(rows->text(i, *col).value());
    return out;
  }
  // Takes a script of several statements: the tests pass two DELETEs, or a whole transaction, in
  // one string.
  void exec(const pg::Pool& p, const std::string& sql) {
    auto conn = p.acquire();
    auto r = conn->execute_script(sql.c_str());
    if (!r) throw std::runtime_error(r.error().message());
  }
};

TEST(MigrationList, VersionsDescriptionsAndExactTexts) {
  struct Case {
    std::int64_t version;
    std::string description;
    std::size_t bytes;
  };
  // The sizes are bytes, so a long dash, three bytes in UTF-8, counts as three, and a comment
  // inside the SQL counts like the statements. A new migration needs a row here with its own
  // length.
  const Case cases[] = {{1, "essential metrics node samples", 1176},
                        {2, "observability events", 352},
                        {3, "observability events vm timeline", 165},
                        {4, "observability vm instances", 8116},
                        {5, "essential metrics observability events dropped", 369},
                        {6, "observability vm instances absorb schema qualified", 5866},
                        {7, "node user modules", 353},
                        {8, "observability vm instances workflow", 2079},
                        {9, "vm instances pages keep room for rewrites", 579}};
  // Stops the test on a different count, as the loop would otherwise index past the end of a
  // shorter list.
  ASSERT_EQ(migrations().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].description);
    EXPECT_EQ(migrations()[i].version, cases[i].version);
    EXPECT_EQ(migrations()[i].description, cases[i].description);
    EXPECT_EQ(migrations()[i].sql.size(), cases[i].bytes);
    EXPECT_EQ(migrations()[i].sql.back(), '\n');
  }
}

TEST_F(MigrationsTest, CreatesTheSchemaItsOwnBookkeepingAndAppliesOnce) {
  auto p = pool();
  ASSERT_TRUE(run(p).has_value());
  EXPECT_EQ(strings(p,
                    "SELECT table_name::text AS v FROM information_schema.tables "
                    "WHERE table_schema = 'observability' ORDER BY 1"),
            (std::vector<std::string>{"_schema_migrations", "essential_metrics_node_samples",
                                      "node_user_modules", "observability_events",
                                      "observability_vm_instances"}));
  EXPECT_EQ(strings(p,
                    "SELECT column_name || ' ' || data_type || ' ' || is_nullable AS v "
                    "FROM information_schema.columns WHERE table_schema = 'observability' "
                    "AND table_name = 'observability_events' ORDER BY ordinal_position"),
            (std::vector<std::string>{"node_id uuid NO", "node_sequence bigint NO",
                                      "at timestamp with time zone NO", "kind text NO",
                                      "payload jsonb NO"}));
  // Sorted backwards and cut to one row, this reads the table's last column, the one version 5
  // adds, with its default.
  EXPECT_EQ(strings(p,
                    "SELECT column_name || ' ' || coalesce(column_default, '-') AS v "
                    "FROM information_schema.columns WHERE table_schema = 'observability' "
                    "AND table_name = 'essential_metrics_node_samples' ORDER BY ordinal_position "
                    "DESC LIMIT 1"),
            std::vector<std::string>{"observability_events_dropped_total 0"});
  // The pattern leaves out the primary keys' own indexes, whose default names end in `_pkey`.
  EXPECT_EQ(strings(p,
                    "SELECT indexname::text AS v FROM pg_indexes WHERE schemaname = "
                    "'observability' AND indexname LIKE '%idx' ORDER BY 1"),
            (std::vector<std::string>{
                "essential_metrics_node_samples_sampled_at_idx",
                "observability_events_timeline_idx", "observability_events_vm_stop_idx",
                "observability_events_vm_timeline_idx", "observability_vm_instances_last_at_idx"}));
  EXPECT_EQ(strings(p,
                    "SELECT tgname::text AS v FROM pg_trigger WHERE NOT tgisinternal AND tgrelid = "
                    "'observability.observability_events'::regclass ORDER BY 1"),
            (std::vector<std::string>{"observability_events_absorb_into_vm_instances",
                                      "observability_events_absorb_workflow_into_vm_instances"}));
  // The instance table's pages keep a fifth free for the rewrites of running VMs.
  EXPECT_EQ(strings(p,
                    "SELECT relname || ' ' || array_to_string(reloptions, ',') AS v FROM pg_class "
                    "WHERE reloptions IS NOT NULL AND relnamespace = 'observability'::regnamespace "
                    "ORDER BY 1"),
            std::vector<std::string>{"observability_vm_instances fillfactor=80"});
  // The engine's own bookkeeping (public) is untouched; ours holds a row per migration.
  const std::string applied = std::to_string(migrations().size());
  EXPECT_EQ(strings(p, "SELECT count(*)::text AS v FROM observability._schema_migrations"),
            std::vector<std::string>{applied});
  // The second run must succeed and leave the number of bookkeeping rows as it was.
  ASSERT_TRUE(run(p).has_value());
  EXPECT_EQ(strings(p, "SELECT count(*)::text AS v FROM observability._schema_migrations"),
            std::vector<std::string>{applied});
}

// Events as the sink stores them, one statement per batch.
struct Ev {
  int node;  // 1 or 2: two node ids
  std::int64_t seq;
  int at;  // seconds past a fixed instant
  std::string observation;
  std::string kind;
};

constexpr const char* vm = "0a1b2c3d-4e5f-4a7b-8c9d-aebfc0d1e2f3";

// Puts the batch into one INSERT, so the statement-level triggers fire once and see all its events
// together; one statement per event would make each a batch of its own. The batch must not be
// empty, as VALUES needs at least one row.
std::string insert_sql(const std::vector<Ev>& batch) {
  std::string sql =
      "INSERT INTO observability_events (node_id, node_sequence, at, kind, payload) VALUES ";
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto& e = batch[i];
    if (i > 0) sql += ", ";
    // Doubled braces are how fmt writes one brace of the JSON. The node number fills the last
    // digit of the uuid, so it must be a single digit, and the observation goes in as raw JSON
    // without single quotes.
    sql += fmt::format(
        "('00000000-0000-4000-8000-00000000000{}', {}, TIMESTAMPTZ '2026-01-01T00:00:00Z' + "
        "interval '{} seconds', '{}', '{{\"source\":\"vm_driver\",\"vm_id\":\"{}\","
        "\"run_sequence\":0,\"observation\":{}}}')",
        e.node, e.seq, e.at, e.kind, vm, e.observation);
  }
  return sql;
}

const Ev start{1, 10, 0, R"({"kind":"vm_started"})", "vm_driver.vm_started"};
const Ev stop_a{1, 12, 2, R"({"kind":"vm_stopped","reason":{"kind":"cancelled"}})",
                "vm_driver.vm_stopped.cancelled"};
const Ev stop_b{1, 14, 4, R"({"kind":"vm_stopped","reason":{"kind":"step","error":"x"}})",
                "vm_driver.vm_stopped.step"};
const Ev complete{1, 11, 1,
                  R"({"kind":"effect_emitted","effect_number":0,"effect":{"kind":"complete"}})",
                  "vm_driver.effect_emitted.complete"};

const Ev named_start{
    1, 10, 0, R"({"kind":"vm_started","workflow_name":"order_flow","workflow_version":"v1"})",
    "vm_driver.vm_started"};
// Its sequence 3 is below the first start's 10, yet it is the later run: starts are compared by
// time first, 5 s against 0 s, and the sequence decides only when time and node are equal.
const Ev named_restart{
    2, 3, 5, R"({"kind":"vm_started","workflow_name":"order_flow","workflow_version":"v2"})",
    "vm_driver.vm_started"};
const Ev unnamed_restart{2, 3, 5, R"({"kind":"vm_started"})", "vm_driver.vm_started"};

// concat_ws skips nulls, so a VM without a run shows no sequence at all, while coalesce keeps a
// place for a missing name: `- -` means no run and no workflow.
const char* const workflow_sql =
    "SELECT concat_ws(' ', run_start_node_sequence, coalesce(workflow_name, '-'), "
    "coalesce(workflow_version, '-')) AS v FROM observability_vm_instances";

// Null columns vanish from the text, so with no stop recorded the outcome's kind follows directly
// on the run's start sequence.
const char* const instance_sql =
    "SELECT concat_ws(' ', last_node_sequence, last_kind, run_start_node_sequence, "
    "stop_node_sequence, stop_kind, outcome_kind) AS v FROM observability_vm_instances";

TEST_F(MigrationsTest, TriggerFoldsBatchesWhateverTheirOrder) {
  struct Case {
    std::string name;
    std::vector<std::vector<Ev>> batches;
    std::string instance;
  };
  const std::string both_stops =
      "14 vm_driver.vm_stopped.step 10 12 vm_driver.vm_stopped.cancelled";
  // The first four cases deliver the same three events in different batches and must end in the
  // same row: last event 14, run started at 10, stopped at 12. In `stops first`, stop 14 creates
  // the row, stop 12 is too old to advance it and there is no run to stop yet; the start then
  // finds 12 as the lowest stop past 10. In the last case no stop 12 exists, so 14 is the run's
  // stop.
  const Case cases[] = {
      {"one batch, two stops", {{start, stop_b, stop_a}}, both_stops},
      {"start first", {{start}, {stop_b}, {stop_a}}, both_stops},
      {"stops first", {{stop_b}, {stop_a}, {start}}, both_stops},
      {"later stop last", {{stop_a}, {start}, {stop_b}}, both_stops},
      {"outcome",
       {{start, complete}},
       "11 vm_driver.effect_emitted.complete 10 vm_driver.effect_emitted.complete"},
      {"older event keeps the last event",
       {{stop_b}, {start}},
       "14 vm_driver.vm_stopped.step 10 14 vm_driver.vm_stopped.step"},
  };
  auto p = pool();
  ASSERT_TRUE(run(p).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tables are cleared because the triggers act on inserts only: deleting the events leaves
    // their instance row behind.
    exec(p, "DELETE FROM observability_events; DELETE FROM observability_vm_instances");
    for (const auto& b : c.batches) exec(p, insert_sql(b));
    EXPECT_EQ(strings(p, instance_sql), std::vector<std::string>{c.instance});
  }
}

// A connection of the engine's database writes the events with its own search path, which
// need not hold the schema: the trigger still finds its tables.
TEST_F(MigrationsTest, TriggerFindsItsTablesWhateverTheSearchPath) {
  auto p = pool();
  ASSERT_TRUE(run(p).has_value());
  for (const std::string path : {"public", "pg_catalog", "\"$user\""}) {
    SCOPED_TRACE(path);
    exec(p, "DELETE FROM observability_events; DELETE FROM observability_vm_instances");
    std::string insert = insert_sql({start, complete});
    // A replace of length zero inserts the schema before the table's name, so the INSERT itself
    // resolves and only the names inside the trigger are put to the test.
    insert.replace(insert.find("observability_events"), 0, "observability.");
    // SET LOCAL ends with the transaction, so the connection has the pool's search path again for
    // the unqualified read that follows.
    exec(p, "BEGIN; SET LOCAL search_path TO " + path + "; " + insert + "; COMMIT");
    EXPECT_EQ(strings(p, instance_sql),
              std::vector<std::string>{
                  "11 vm_driver.effect_emitted.complete 10 vm_driver.effect_emitted.complete"});
  }
}

TEST_F(MigrationsTest, TriggerKeepsTheWorkflowOfTheLatestRun) {
  struct Case {
    std::string name;
    std::vector<std::vector<Ev>> batches;
    std::string instance;
  };
  // In `a later run first` the restart at 5 s becomes the run; the start at 0 s is older, so the
  // run stays and the v1 start matches nothing. In the unnamed case the run moves on to sequence 3
  // while the workflow keeps v1 from the earlier start. With only other events the VM has a row
  // but no run, so just the two dashes remain.
  const Case cases[] = {
      {"a start that names it", {{named_start, stop_a}}, "10 order_flow v1"},
      {"a start that does not", {{start, stop_a}}, "10 - -"},
      {"a later run, one batch", {{named_start, named_restart}}, "3 order_flow v2"},
      {"a later run first", {{named_restart}, {named_start}}, "3 order_flow v2"},
      {"an older run arriving late names nothing",
       {{stop_a, named_restart}, {named_start}},
       "3 order_flow v2"},
      {"an unnamed later run keeps the name it had",
       {{named_start}, {unnamed_restart}},
       "3 order_flow v1"},
      {"only other events", {{stop_a, complete}}, "- -"},
  };
  auto p = pool();
  ASSERT_TRUE(run(p).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(p, "DELETE FROM observability_events; DELETE FROM observability_vm_instances");
    for (const auto& b : c.batches) exec(p, insert_sql(b));
    EXPECT_EQ(strings(p, workflow_sql), std::vector<std::string>{c.instance});
  }
}

// A node inserting events while a newer node migrates: the insert takes the events' table and
// then, in its triggers, the instances'. The migration that changes both (version 8: a column on
// the instances, a trigger on the events) takes them in that order too, so it waits for the
// insert instead of holding the instances while it waits for the events: neither fails.
TEST_F(MigrationsTest, MigrationTakesTheTablesInTheOrderOfAnEventInsert) {
  auto p = pool();
  // Stops at version 7, which leaves versions 8 and 9 for the run on the other thread.
  ASSERT_TRUE(backend_postgres_migrations::run_list(p, migrations().first(7)).has_value());
  auto writer_pool = pool();
  auto writer = writer_pool.acquire();
  ASSERT_TRUE(writer.has_value());
  // The insert's first lock, as its statement takes it before its triggers run.
  ASSERT_TRUE(writer->execute_script("BEGIN; LOCK TABLE observability_events IN ROW EXCLUSIVE MODE")
                  .has_value());

  tl::expected<void, backend_postgres_migrations::Error> migrated;
  // `migrated` is written on this thread and read only after join, so it needs no lock of its own.
  std::thread migrator([&] { migrated = run(p); });
  // Until the migration waits for the events' table (held by the insert).
  auto watch = pool();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool queued = false;
  while (!queued && std::chrono::steady_clock::now() < until) {
    // A request on the events' table that is not granted is the migration waiting behind the
    // writer's open transaction.
    auto waiting = strings(watch,
                           "SELECT count(*)::text AS v FROM pg_locks WHERE NOT granted AND "
                           "relation = 'observability.observability_events'::regclass");
    queued = waiting != std::vector<std::string>{"0"};
    if (!queued) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Not queued in time: the insert below still ends the writer's transaction, so nothing hangs.
  EXPECT_TRUE(queued) << "the migration never waited for the events' table";
  // The insert fires the trigger of version 4, which writes the instances' table. It gets through
  // because the waiting migration holds no lock on that table yet.
  auto inserted = writer->execute_script(insert_sql({start}).c_str());
  // Commit and rollback both release the events' lock, which the migrator needs before join can
  // return.
  auto committed = writer->execute_script(inserted ? "COMMIT" : "ROLLBACK");
  migrator.join();
  EXPECT_TRUE(inserted.has_value()) << inserted.error().message();
  EXPECT_TRUE(committed.has_value());
  ASSERT_TRUE(migrated.has_value()) << migrated.error().message();
  EXPECT_EQ(strings(p, "SELECT max(version)::text AS v FROM observability._schema_migrations"),
            std::vector<std::string>{"9"});
  // The start event was folded into its row before the migration went on, and that row is still
  // there after it.
  EXPECT_EQ(strings(p, "SELECT count(*)::text AS v FROM observability_vm_instances"),
            std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace trelvon::observability_store_postgres_migrations
