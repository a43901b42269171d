/*
 * Tests the settings reader on its own, then the whole pipeline against a real PostgreSQL
 * database. Pipeline tests start both tasks on threads through `ThreadSpawn`, emit events, end the
 * tasks and compare the table's rows with the batcher's counters. The counters live in one
 * recorder shared by the process, so each pipeline test clears it first. Before `join`, a test
 * must cancel `stop` for the retention task and either release the emitter or cancel `drain` for
 * the batcher; otherwise `join` would keep waiting.
 */
#include <trelvon/metrics/debugging_recorder.hpp>
#include <trelvon/observability_events_bringup/bringup.hpp>
#include <trelvon/observability_store_postgres/bringup.hpp>
#include <trelvon/observability_store_postgres_migrations/migrations.hpp>
#include <trelvon/pg_test_support/test_database.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

namespace trelvon::observability_events_bringup {
namespace {

namespace vd = vm_driver;
namespace osp = observability_store_postgres;
using namespace std::chrono_literals;
using secret_string::SecretString;

// The static is initialised once, so the recorder is installed a single time and later calls
// return the same one. Its counts would carry over between tests without `clear()`.
std::shared_ptr<metrics::DebuggingRecorder> recorder() {
  static auto rec = [] {
    auto r = std::make_shared<metrics::DebuggingRecorder>();
    metrics::install_recorder(r);
    return r;
  }();
  return rec;
}
// The labels must match the batcher name given in `start`, and `reason` is one of the batcher's
// drop reasons, such as "full", "closed" or "flush_failed".
std::uint64_t dropped(const std::string& reason) {
  return recorder()->counter_value({std::string(lossy_batcher::dropped_metric),
                                    {{"batcher", "observability_events"}, {"reason", reason}}});
}
std::uint64_t flushed() {
  return recorder()->counter_value(
      {std::string(lossy_batcher::flushed_metric), {{"batcher", "observability_events"}}});
}

// Runs every task on a thread of its own and keeps their outcomes.
class ThreadSpawn final : public managed_spawner::Spawn {
 public:
  tl::expected<void, task_kit::SpawnError> spawn_body(std::string_view name,
                                                      managed_spawner::TaskBody body) override {
    // The lambda is mutable because it owns the moved body and calls it as a non-const object.
    return set_.spawn({std::string(name)}, [b = std::move(body)]() mutable { return b(); });
  }
  // Joins every task; the number that failed.
  std::size_t join() {
    std::size_t failed = 0;
    while (auto r = set_.join_next()) {
      // Two layers can fail: the join result itself, and the outcome the task returned inside it.
      // Either one counts the task as failed, once.
      if (!*r || !**r) ++failed;
    }
    return failed;
  }

 private:
  task_kit::JoinSet<managed_spawner::TaskOutcome> set_;
};

class ScopedEnv {
 public:
  // The pointers are stored as given and used again in the destructor, so the strings must outlive
  // this object; the tests pass literals.
  explicit ScopedEnv(std::vector<std::pair<const char*, const char*>> vars)
      : vars_(std::move(vars)) {
    for (auto [k, v] : vars_) ::setenv(k, v, 1);
  }
  // Removes the variables, so the next test or case sees the defaults again.
  ~ScopedEnv() {
    for (auto [k, v] : vars_) ::unsetenv(k);
  }

 private:
  std::vector<std::pair<const char*, const char*>> vars_;
};

TEST(Config, DefaultsAndConversions) {
  ScopedEnv env(std::vector<std::pair<const char*, const char*>>{
      {"TRELVON_OBSERVABILITY_EVENTS_RETENTION_MS", "1500"}});
  auto c = ObservabilityEventsConfig::from_env();
  ASSERT_TRUE(c.has_value());
  // The unset variables take their defaults: 3 buffers, 256 events, 1000 ms read as 1s and 1
  // flusher. Likewise 600000 ms becomes the 10 minutes below.
  EXPECT_EQ(c->lossy_batcher_policy.policy(), (lossy_batcher::Policy{3, 256, 1s, 1}));
  EXPECT_EQ(c->retention, 1s + 500ms);
  EXPECT_EQ(c->retention_sweep_interval, 10min);
  EXPECT_FALSE(c->vm_driver_hooks_policy.record_snapshot_persisted);
}

TEST(Config, Errors) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    FromEnvError::Kind kind;
    std::string message;
  };
  // Each case sets just the variables it needs and leaves the others at their defaults. So 3
  // flushers fail against the default 3 buffers (at most 2), and 500 flushers against 1000 buffers
  // meet the fixed limit of 64. The case with two bad variables shows that the one read first, the
  // batch size, is reported.
  const Case cases[] = {
      // The ring's counts are read within what it takes, naming their setting.
      {{{"TRELVON_OBSERVABILITY_EVENTS_SINK_BUFFERS", "1"}},
       FromEnvError::Kind::int_or_default,
       "int or default: error reading TRELVON_OBSERVABILITY_EVENTS_SINK_BUFFERS env var: unable "
       "to parse: 1 is less than the smallest it takes, 2"},
      {{{"TRELVON_OBSERVABILITY_EVENTS_SINK_FLUSHERS", "3"}},
       FromEnvError::Kind::int_or_default,
       "int or default: error reading TRELVON_OBSERVABILITY_EVENTS_SINK_FLUSHERS env var: unable "
       "to parse: 3 is more than the largest it takes, 2"},
      {{{"TRELVON_OBSERVABILITY_EVENTS_SINK_BUFFERS", "100000000"}},
       FromEnvError::Kind::int_or_default,
       "int or default: error reading TRELVON_OBSERVABILITY_EVENTS_SINK_BUFFERS env var: unable "
       "to parse: 100000000 is more than the largest it takes, 1024"},
      {{{"TRELVON_OBSERVABILITY_EVENTS_SINK_BUFFERS", "1000"},
        {"TRELVON_OBSERVABILITY_EVENTS_SINK_FLUSHERS", "500"}},
       FromEnvError::Kind::int_or_default,
       "int or default: error reading TRELVON_OBSERVABILITY_EVENTS_SINK_FLUSHERS env var: unable "
       "to parse: 500 is more than the largest it takes, 64"},
      {{{"TRELVON_OBSERVABILITY_EVENTS_SINK_MAX_BATCH", "0"},
        {"TRELVON_OBSERVABILITY_EVENTS_RECORD_SNAPSHOT_PERSISTED", "1"}},
       FromEnvError::Kind::int_or_default,
       "int or default: error reading TRELVON_OBSERVABILITY_EVENTS_SINK_MAX_BATCH env var: unable "
       "to parse: number would be zero for non-zero type"},
      {{{"TRELVON_OBSERVABILITY_EVENTS_RECORD_SNAPSHOT_PERSISTED", "TRUE"}},
       FromEnvError::Kind::bool_or_default,
       "bool or default: error reading TRELVON_OBSERVABILITY_EVENTS_RECORD_SNAPSHOT_PERSISTED env "
       "var: unable to parse: provided string was not `true` or `false`"},
      {{{"TRELVON_OBSERVABILITY_EVENTS_RECORD_SNAPSHOT_PERSISTED", "1"}},
       FromEnvError::Kind::bool_or_default,
       "bool or default: error reading TRELVON_OBSERVABILITY_EVENTS_RECORD_SNAPSHOT_PERSISTED env "
       "var: unable to parse: provided string was not `true` or `false`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Lives for one iteration, so a case's variables are gone before the next case reads the
    // environment.
    ScopedEnv env(c.env);
    auto r = ObservabilityEventsConfig::from_env();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

const auto node = *ids::NodeId::from_str("00000000-0000-4000-8000-000000000001");
const auto vm = *ids::InstanceId::from_str("0a1b2c3d-4e5f-4a7b-8c9d-aebfc0d1e2f3");

// The smallest payload the tests need; `run_sequence` can be varied to tell events apart, while
// the emitter sets the node sequence by itself.
vd::VmDriverPayload started(std::uint64_t run_sequence = 0) {
  return vd::VmDriverPayload{vm, run_sequence, vd::ObservedVmStarted{}};
}

// With the default delay of an hour, no batch leaves because of its age during a test: it leaves
// when full or when the batcher closes, which keeps the counts exact. The validated policy is
// dereferenced unchecked, so the arguments must form a valid one. A single flusher writes the
// batches.
ObservabilityEventsConfig config(std::size_t buffers, std::size_t max_batch,
                                 std::chrono::nanoseconds max_delay = 1h) {
  return ObservabilityEventsConfig{*lossy_batcher::validate({buffers, max_batch, max_delay, 1}),
                                   24h, 1h, VmDriverHooksPolicy{}};
}

class PipelineTest : public pg_test_support::PgTest {
 protected:
  // Migrates the test's database before handing out the store. Failures are thrown because gtest's
  // ASSERT macros cannot be used in a function that returns a value; gtest reports the exception
  // as a test failure.
  osp::Store store() {
    auto pool = osp::open_write_pool(osp::PoolConfig{SecretString::from_str(db_url()), 4, 600s});
    if (!pool) throw std::runtime_error(pool.error().message());
    if (auto r = observability_store_postgres_migrations::run(*pool); !r) {
      throw std::runtime_error(r.error().message());
    }
    return osp::Store(std::move(*pool));
  }
  // Reads one text value from the first row, so `sql` must return at least one row and name its
  // column `v`, cast to text if it is of another type.
  static std::string one(const osp::Store& s, const char* sql) {
    auto conn = s.pool().acquire();
    auto rows = conn->query(sql);
    if (!rows) throw std::runtime_error(rows.error().message());
    return rows->text(0, *rows->column("v", postgres_pool::oid::text)).value();
  }
};

TEST_F(PipelineTest, EventsReachTheStoreNumberedFromZero) {
  recorder()->clear();
  auto s = store();
  ThreadSpawn spawner;
  task_kit::CancellationToken stop, drain;
  auto started_pipeline = start(spawner, config(3, 4), node, s, s, stop.child(), drain.child());
  ASSERT_TRUE(started_pipeline.has_value());
  {
    // Moving the emitter out of `started_pipeline` leaves this block with the last references, its
    // own and the one in `hooks`. Both go at the closing brace, which closes the batcher
    // gracefully.
    auto emitter = std::move(started_pipeline->emitter);
    vd::ObservabilityHooks hooks(vm, emitter, VmDriverHooksPolicy{});
    hooks.vm_started();
    hooks.vm_stopped(vd::Error::of(vd::Error::Kind::Cancelled));
    // With the two hook events this makes 10. Batches of 4 give two full ones and a rest of 2,
    // which fits the third buffer, so nothing is dropped even if no write has finished.
    for (int i = 0; i < 8; ++i) emitter->emit(started(100 + i));
  }
  stop.cancel();  // the retention task ends; the batcher ends with its last handle
  EXPECT_EQ(spawner.join(), 0u);
  EXPECT_EQ(one(s,
                "SELECT string_agg(node_sequence::text, ',' ORDER BY node_sequence) AS v FROM "
                "observability_events"),
            "0,1,2,3,4,5,6,7,8,9");
  EXPECT_EQ(one(s, "SELECT kind AS v FROM observability_events WHERE node_sequence = 1"),
            "vm_driver.vm_stopped.cancelled");
  EXPECT_EQ(flushed(), 10u);
  EXPECT_EQ(dropped("full") + dropped("closed") + dropped("flush_failed"), 0u);
}

// A stalled database: the events table is locked by another transaction, so every insert
// waits. Emitting must still never wait; what does not fit is dropped and counted exactly.
TEST_F(PipelineTest, EmittingNeverBlocksOnAStalledDatabase) {
  recorder()->clear();
  auto s = store();
  // The lock belongs to this connection's open transaction and holds until the COMMIT below, so
  // the connection must stay acquired meanwhile.
  auto locker = s.pool().acquire();
  ASSERT_TRUE(
      locker->execute_script("BEGIN; LOCK TABLE observability_events IN ACCESS EXCLUSIVE MODE")
          .has_value());
  ThreadSpawn spawner;
  task_kit::CancellationToken stop, drain;
  auto started_pipeline = start(spawner, config(3, 10), node, s, s, stop.child(), drain.child());
  ASSERT_TRUE(started_pipeline.has_value());
  auto emitter = std::move(started_pipeline->emitter);
  constexpr int total = 100'000;
  // Of the 3 buffers of 10, two leave with events 0 to 19 and stay stuck behind the lock. The
  // third is filled and dropped again and again: 99,980 events are 9,998 full buffers, so no
  // partly filled one is left to blur the count.
  for (int i = 0; i < total; ++i) emitter->emit(started());
  // Two batches are out (one being written, one queued); every later full buffer was dropped.
  EXPECT_EQ(dropped("full"), total - 20u);
  EXPECT_EQ(flushed(), 0u);
  ASSERT_TRUE(locker->execute_script("COMMIT").has_value());
  // The lock must be released and the emitter dropped before `join`: the flusher waits on the
  // first and the batcher task on the second, as `drain` is not cancelled here.
  emitter.reset();
  stop.cancel();
  EXPECT_EQ(spawner.join(), 0u);
  EXPECT_EQ(flushed(), 20u);
  EXPECT_EQ(one(s, "SELECT count(*)::text AS v FROM observability_events"), "20");
  // The sequence numbers of dropped events stay used.
  EXPECT_EQ(one(s, "SELECT max(node_sequence)::text AS v FROM observability_events"), "19");
}

TEST_F(PipelineTest, EmitAfterTheBatcherClosedIsCountedClosed) {
  recorder()->clear();
  auto s = store();
  ThreadSpawn spawner;
  task_kit::CancellationToken stop, drain;
  auto started_pipeline = start(spawner, config(3, 10), node, s, s, stop.child(), drain.child());
  ASSERT_TRUE(started_pipeline.has_value());
  // The emitter is still held by `started_pipeline`, so cancelling `drain` is what ends the
  // batcher task in this test.
  drain.cancel();  // forced close
  stop.cancel();
  // Joining first makes sure the batcher has closed, so the emit below must meet the closed state
  // and cannot slip into a buffer.
  EXPECT_EQ(spawner.join(), 0u);
  started_pipeline->emitter->emit(started());
  EXPECT_EQ(dropped("closed"), 1u);
  EXPECT_EQ(dropped("full") + dropped("flush_failed") + flushed(), 0u);
}

}  // namespace
}  // namespace trelvon::observability_events_bringup
