/*
 * Tests how the Postgres backend stores and reads back snapshots, executables and outcomes,
 * against a real database. Each test arranges rows with raw SQL or backend calls, runs the backend
 * method, then checks the returned value, the table contents and the query metrics. Those metrics
 * show whether a statement was issued, how large its batch was and whether it was timed, which the
 * return value alone can't tell.
 */
#include "fixture.hpp"

#include <fmt/format.h>

namespace trelvon::backend_postgres::testing {
namespace {

// Flattens each revival read into one string, so a single vector comparison checks order, finished
// state and payload together.
class SnapshotTest : public BackendTest {
 protected:
  // "vm_id finished snapshot-hex executable" per read, in order.
  std::vector<std::string> revival(const std::vector<InstanceId>& ids) {
    auto r = backend().read_for_revival(ids);
    if (!r) {
      // The failure is recorded here, so a test that expects an empty list still fails when the
      // read itself errors.
      ADD_FAILURE() << r.error().message();
      return {};
    }
    std::vector<std::string> out;
    for (const RevivalRead& read : *r) {
      std::string line = read.vm_id.to_string() + (read.finished ? " finished" : " open");
      if (read.data) {
        // Each byte takes two hex digits with no separator, so {0x00, 0xff, 0x10} becomes "00ff10"
        // and leading zeros survive.
        line += " " + fmt::format("{:02x}", fmt::join(read.data->snapshot, "")) + " " +
                read.data->executable_id.to_string();
      }
      out.push_back(line);
    }
    return out;
  }
};

TEST_F(SnapshotTest, LoadForReviveAndExecutable) {
  auto missing = backend().load_for_revive(id(1));
  ASSERT_FALSE(missing.has_value());
  ASSERT_NE(missing.error().get<NotFound>(), nullptr);
  EXPECT_EQ(missing.error().message(), "vm runtime snapshot " + id(1).to_string() + " not found");

  // No vm_executables row 50 exists yet, so the load below shows that a snapshot is readable
  // without its executable.
  exec("INSERT INTO vm_runtime_snapshots (vm_id, executable_id, snapshot) VALUES (" + lit(id(1)) +
       ", " + lit(id<WorkflowVersionId>(50)) + ", '\\x00ff10')");
  auto found = backend().load_for_revive(id(1));
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(found->snapshot, (Bytes{0x00, 0xff, 0x10}));
  EXPECT_EQ(found->executable_id, id<WorkflowVersionId>(50));
  // Both loads are timed, the one that found nothing as well as the one that succeeded.
  EXPECT_EQ(timings("load_for_revive", "select:vm_runtime_snapshots_for_revive").size(), 2u);

  exec("INSERT INTO vm_executables (id, name, version, bytecode) VALUES (" +
       lit(id<WorkflowVersionId>(50)) + ", 'wf', 'v1', '\\xc3')");
  auto exe = backend().load_executable(id<WorkflowVersionId>(50));
  ASSERT_TRUE(exe.has_value()) << exe.error().message();
  EXPECT_EQ(exe->bytecode, Bytes{0xc3});
  EXPECT_EQ(exe->name + "|" + exe->version, "wf|v1");
  auto no_exe = backend().load_executable(id<WorkflowVersionId>(51));
  ASSERT_FALSE(no_exe.has_value());
  EXPECT_EQ(no_exe.error().message(),
            "vm executable " + id<WorkflowVersionId>(51).to_string() + " not found");
  // Counted, never timed.
  EXPECT_EQ(queries("select:vm_executables_by_id"), 2u);
  // The single key belongs to load_for_revive; the two executable loads added none.
  EXPECT_TRUE(recorder().histogram_keys("trelvon_postgres_query_seconds").size() == 1u);
}

// The revival's first read, a batch at a time: the snapshot of an open instance, nothing but
// "finished" for one whose outcome is stored, nothing for one without a snapshot; in the given
// order, an instance given twice read twice.
TEST_F(SnapshotTest, ReadForRevivalTellsFinishedInstancesAndLoadsTheOthers) {
  const auto exe = lit(id<WorkflowVersionId>(50));
  exec("INSERT INTO vm_runtime_snapshots (vm_id, executable_id, snapshot) VALUES (" + lit(id(1)) +
       ", " + exe + ", '\\x00ff10'), (" + lit(id(2)) + ", " + exe + ", '\\x02')");
  const std::string one = id(1).to_string();
  const std::string two = id(2).to_string();
  const std::string three = id(3).to_string();
  const std::string e = id<WorkflowVersionId>(50).to_string();
  // id(3) has no snapshot row, so its line stops after "open".
  EXPECT_EQ(revival({id(2), id(1), id(3), id(2)}),
            (std::vector<std::string>{two + " open 02 " + e, one + " open 00ff10 " + e,
                                      three + " open", two + " open 02 " + e}));

  // Only id(1) gets an outcome. Its snapshot row was never deleted here, yet the next read must
  // leave the data out.
  const OutcomeItem outcome{id(1), Outcome{Outcome::Kind::value, Bytes{0xc0}}};
  ASSERT_TRUE(backend().record_outcomes(std::span(&outcome, 1)).has_value());
  EXPECT_EQ(revival({id(1), id(2)}),
            (std::vector<std::string>{one + " finished", two + " open 02 " + e}));
  EXPECT_TRUE(revival({}).empty());
  // Three reads but two queries: the empty list issues no statement.
  EXPECT_EQ(queries("select:vm_runtime_snapshots_for_revival"), 2u);
}

TEST_F(SnapshotTest, StoreReplacesExistingRowsAndSkipsMissingOnes) {
  register_instance(id(1));
  // Ages the row so that the one-minute check below passes only if the store itself renews
  // updated_at.
  exec("UPDATE vm_runtime_snapshots SET updated_at = NOW() - interval '1 hour'");
  std::vector<SnapshotItem> items{{id(2), {0x02}}, {id(1), {0x0a, 0x0b}}};
  auto r = backend().store_snapshots(items);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(column("SELECT vm_id::text || ' ' || encode(snapshot, 'hex') || ' ' || "
                   "(updated_at > NOW() - interval '1 minute') FROM vm_runtime_snapshots"),
            std::vector<std::string>{id(1).to_string() + " 0a0b true"});
  // The batch size counts the items passed in, including id(2), which has no row to update.
  EXPECT_EQ(batch_sizes("update:vm_runtime_snapshots_snapshot"), std::vector<double>{2});
}

TEST_F(SnapshotTest, OutcomesFirstWriteWinsAndADuplicateBatchIsInvalid) {
  const Outcome value{Outcome::Kind::value, {0x01}};
  const Outcome exception{Outcome::Kind::exception, {0x92}};
  std::vector<OutcomeItem> first{{id(1), value}, {id(2), exception}};
  EXPECT_EQ(*backend().record_outcomes(first), RecordedOutcomes{});
  EXPECT_EQ(*backend().record_outcomes(first), RecordedOutcomes{});  // identical: nothing to report

  // One new id, one changed outcome and one identical repeat: only id(1) is reported, and it keeps
  // its first value 01.
  std::vector<OutcomeItem> changed{{id(3), value}, {id(1), exception}, {id(2), exception}};
  auto r = backend().record_outcomes(changed);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->differing, std::vector<InstanceId>{id(1)});
  EXPECT_EQ(column("SELECT coalesce(encode(result, 'hex'), '-') || ' ' || "
                   "coalesce(encode(error, 'hex'), '-') FROM vm_execution_results ORDER BY vm_id"),
            (std::vector<std::string>{"01 -", "- 92", "01 -"}));

  // The two items are equal, so it is the repeated id that makes the batch invalid, not a conflict
  // between outcomes.
  std::vector<OutcomeItem> twice{{id(4), value}, {id(4), value}};
  auto dup = backend().record_outcomes(twice);
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().is_invalid_batch()) << dup.error().debug();
  // Still the three earlier rows: the refused batch stored nothing for id(4).
  EXPECT_EQ(scalar("SELECT count(*) FROM vm_execution_results"), "3");
  // The refused batch is counted too, after the two identical ones and the changed one.
  EXPECT_EQ(queries("upsert:vm_execution_results_outcome"), 4u);
}

TEST_F(SnapshotTest, AStatementThatTimesOutWaitingForAConnectionIsCountedAndTimed) {
  using namespace std::chrono_literals;
  auto pool = postgres_pool::Pool::connect(
      secret_string::SecretString::from_str(db_url()),
      postgres_pool::PoolOptions{.max_connections = 1, .acquire_timeout = 100ms});
  ASSERT_TRUE(pool.has_value());
  PostgresBackend starved{*pool};
  // Takes the pool's only connection and must stay in scope during the load, which otherwise would
  // get a connection and report NotFound instead of a timeout.
  auto held = pool->acquire();
  auto r = starved.load_for_revive(id(1));
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().get<DatabaseFailure>(), nullptr);
  EXPECT_EQ(r.error().get<DatabaseFailure>()->error.kind(),
            postgres_pool::Error::Kind::pool_timed_out);
  EXPECT_EQ(queries("select:vm_runtime_snapshots_for_revive"), 1u);
  auto seconds = timings("load_for_revive", "select:vm_runtime_snapshots_for_revive");
  ASSERT_EQ(seconds.size(), 1u);
  // Timings are in seconds, so the 100 ms spent waiting for a connection shows up as at least 0.1.
  EXPECT_GE(seconds[0], 0.1);
}

}  // namespace
}  // namespace trelvon::backend_postgres::testing
