/*
 * Runs the whole pipeline against a PostgreSQL test database, with real threads but a hand-driven
 * clock. `WatchingRecorder` is installed once for the process and counts what the batcher has
 * settled, so a test can wait for an outcome instead of sleeping. `RecordingSpawn` starts the
 * tasks and later joins them. Because the recorder and its counts outlive a single test, waits are
 * relative to a count taken at the start.
 */
#include <trelvon/essential_metrics_bringup/bringup.hpp>
#include <trelvon/essential_metrics_sampler/recorder.hpp>
#include <trelvon/observability_store_postgres/bringup.hpp>
#include <trelvon/observability_store_postgres_migrations/migrations.hpp>
#include <trelvon/pg_test_support/test_database.hpp>
#include <trelvon/task_kit/thread.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace trelvon::essential_metrics_bringup {
namespace {

namespace osp = observability_store_postgres;
using namespace std::chrono_literals;

// The process recorder of this test: the sampler's recorder, plus a watch on the samples
// batcher's outcome counters that a test can wait on.
class WatchingRecorder final : public metrics::Recorder {
 public:
  WatchingRecorder() : made_(essential_metrics_sampler::recorder::make()) {}

  std::shared_ptr<metrics::CounterFn> register_counter(const metrics::Key& key) override {
    auto kept = made_.recorder->register_counter(key);
    // Matches on the label and not on the counter's name, so whichever counters carry this label
    // add up in `settled_`.
    const bool ours = std::find(key.labels.begin(), key.labels.end(),
                                metrics::Label{"batcher", "essential_metrics"}) != key.labels.end();
    if (!ours) return kept;
    return std::make_shared<Watched>(this, std::move(kept));
  }
  std::shared_ptr<metrics::GaugeFn> register_gauge(const metrics::Key& key) override {
    return made_.recorder->register_gauge(key);
  }
  std::shared_ptr<metrics::HistogramFn> register_histogram(const metrics::Key& key) override {
    return made_.recorder->register_histogram(key);
  }

  // Waits until the batcher has settled (flushed or dropped) `n` samples in all.
  bool wait_settled(std::uint64_t n) {
    std::unique_lock lock(mutex_);
    // The condition is tested before waiting, so samples settled earlier are not missed. The limit
    // is real time, not the manual clock's, and turns a hang into a false result.
    return changed_.wait_for(lock, 60s, [&] { return settled_ >= n; });
  }
  std::uint64_t settled() {
    std::lock_guard lock(mutex_);
    return settled_;
  }
  const essential_metrics_sampler::Cells& cells() const { return made_.cells; }

 private:
  class Watched final : public metrics::CounterFn {
   public:
    Watched(WatchingRecorder* owner, std::shared_ptr<metrics::CounterFn> inner)
        : owner_(owner), inner_(std::move(inner)) {}
    void increment(std::uint64_t n) override {
      // The inner counter goes first: a test woken by `settled_` may read the drop cell at once
      // and must find this increment already in it.
      if (inner_) inner_->increment(n);
      std::lock_guard lock(owner_->mutex_);
      owner_->settled_ += n;
      owner_->changed_.notify_all();
    }
    void absolute(std::uint64_t) override {}

   private:
    // Not owning: the counters rely on the recorder outliving them, which holds for the one
    // installed for the process.
    WatchingRecorder* owner_;
    std::shared_ptr<metrics::CounterFn> inner_;
  };

  essential_metrics_sampler::recorder::Made made_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t settled_ = 0;
};

WatchingRecorder& recorder() {
  // Built and installed once, on the first call. The plain pointer stays good because the
  // installed recorder keeps its share of the object.
  static auto* r = [] {
    auto rec = std::make_shared<WatchingRecorder>();
    metrics::install_recorder(rec);
    return rec.get();
  }();
  return *r;
}

// Runs every task on a thread of its own; remembers the names in start order.
class RecordingSpawn final : public managed_spawner::Spawn {
 public:
  // Joining here keeps the task threads from outliving the objects of the test that they refer to,
  // such as the clock.
  ~RecordingSpawn() override { join(); }
  tl::expected<void, task_kit::SpawnError> spawn_body(std::string_view name,
                                                      managed_spawner::TaskBody body) override {
    // Noted before the start is tried, so a task that could not be started would be listed too.
    names.emplace_back(name);
    return set_.spawn({std::string(name)}, [b = std::move(body)]() mutable { return b(); });
  }
  // Joins every task; the number that failed.
  std::size_t join() {
    std::size_t failed = 0;
    while (auto r = set_.join_next()) {
      // An empty `r` means no tasks are left. `*r` tells how the task's run ended and `**r` is the
      // outcome its body returned; a failure in either counts once.
      if (!*r || !**r) ++failed;
    }
    return failed;
  }
  std::vector<std::string> names;

 private:
  task_kit::JoinSet<managed_spawner::TaskOutcome> set_;
};

const auto node = *ids::NodeId::from_str("00000000-0000-4000-8000-00000000000e");

essential_metrics_config::EssentialMetricsConfig config() {
  // One sample makes a full batch, so each is flushed at once and the delay of an hour plays no
  // part. The 10 s is the sample interval, which the test steps over with the clock.
  return {10s, *lossy_batcher::validate({3, 1, 1h, 1}), 24h, 1h};
}

class PipelineTest : public pg_test_support::PgTest {
 protected:
  osp::Store store() {
    auto pool = osp::open_write_pool(
        osp::PoolConfig{secret_string::SecretString::from_str(db_url()), 4, 600s});
    if (!pool) throw std::runtime_error(pool.error().message());
    // The tables must exist before the store is used. Errors are thrown because an ASSERT cannot
    // be used in a function that returns a value.
    if (auto r = observability_store_postgres_migrations::run(*pool); !r) {
      throw std::runtime_error(r.error().message());
    }
    return osp::Store(std::move(*pool));
  }
  static std::string one(const osp::Store& s, const char* sql) {
    auto conn = s.pool().acquire();
    auto rows = conn->query(sql);
    if (!rows) throw std::runtime_error(rows.error().message());
    // Reads the first row, so a query must return one and name its single text column `v`.
    return rows->text(0, *rows->column("v", postgres_pool::oid::text)).value();
  }
  static void exec(const osp::Store& s, const char* sql) {
    auto conn = s.pool().acquire();
    if (auto r = conn->execute_script(sql); !r) throw std::runtime_error(r.error().message());
  }
};

// The first sample is written at the start; one that fails to insert is dropped and counted,
// and the count shows in the next sample written.
TEST_F(PipelineTest, SamplesAreWrittenAndTheirDropsCounted) {
  // Called first so that the recorder is in place before the metrics below and the batcher's own
  // counters are registered.
  auto& rec = recorder();
  const std::uint64_t base = rec.settled();
  const std::uint64_t drops = rec.cells().essential_metrics_drops->get();
  auto s = store();
  // The trigger makes the insert fail for one pool size alone, so the test picks by a gauge value
  // which sample is lost.
  exec(s,
       "CREATE FUNCTION refuse_666() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
       "IF NEW.worker_pool_size = 666 THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$; "
       "CREATE TRIGGER refuse_666 BEFORE INSERT ON essential_metrics_node_samples "
       "FOR EACH ROW EXECUTE FUNCTION refuse_666()");
  ASSERT_EQ(drops, 0u) << "the drop count below is written as seen from a fresh process";
  // This value trips the trigger. The two counters after it leave 5 - 3 = 2 actions in flight.
  metrics::gauge("trelvon_worker_process_pool_workers").set(666);
  metrics::counter("trelvon_worker_process_pool_actions_acquired_total").increment(5);
  metrics::counter("trelvon_worker_process_pool_actions_released_total").increment(3);
  metrics::histogram("trelvon_worker_remote_pool_action_handling_seconds").record(0.2);

  // Declared before the spawner and so destroyed after it: the tasks hold a reference to the clock
  // until they are joined.
  task_kit::ManualClock clock;
  RecordingSpawn spawner;
  task_kit::CancellationToken stop, drain;
  auto started = start(spawner, config(), node, s, rec.cells(), stop.child(), drain.child(), clock);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(spawner.names,
            (std::vector<std::string>{"essential metrics sampler", "essential metrics batcher",
                                      "essential metrics retention"}));
  ASSERT_TRUE(rec.wait_settled(base + 1));  // the first sample, refused by the trigger
  EXPECT_EQ(rec.cells().essential_metrics_drops->get(), drops + 1);
  EXPECT_EQ(one(s, "SELECT count(*)::text AS v FROM essential_metrics_node_samples"), "0");

  // Has to come before the clock moves, since the advance of one full interval sets off the next
  // sample.
  metrics::gauge("trelvon_worker_process_pool_workers").set(2);
  clock.advance(10s);
  ASSERT_TRUE(rec.wait_settled(base + 2));
  // Ends the sampler, whose handle goes with it, and then the batcher; without this the join below
  // would not return.
  stop.cancel();
  EXPECT_EQ(spawner.join(), 0u);
  // `concat_ws` skips nulls, hence the `coalesce`. In the row, "2 2" is the new pool size and the
  // actions in flight, and the "1" near the end is the first sample's drop.
  EXPECT_EQ(one(s,
                "SELECT concat_ws(' ', node_id, worker_pool_size, in_flight_actions, "
                "coalesce(last_action_completed_at::text, 'null'), action_handling_seconds_counts, "
                "action_handling_seconds_sum, essential_metrics_dropped_total, "
                "observability_events_dropped_total) AS v FROM essential_metrics_node_samples"),
            // The refused sample took the histogram's observations with it.
            "00000000-0000-4000-8000-00000000000e 2 2 null {0,0,0,0,0,0,0,0,0,0,0,0,0} 0 1 0");
}

TEST_F(PipelineTest, StopEndsEveryTaskAndTheLastSampleIsWritten) {
  auto& rec = recorder();
  auto s = store();
  task_kit::ManualClock clock;
  RecordingSpawn spawner;
  task_kit::CancellationToken stop, drain;
  // Batches of 64 that wait an hour: only the close writes the first sample.
  auto c = config();
  c.lossy_batcher_policy = *lossy_batcher::validate({3, 64, 1h, 1});
  ASSERT_TRUE(
      start(spawner, c, node, s, rec.cells(), stop.child(), drain.child(), clock).has_value());
  // Sampler, batcher and retention all waiting: the sampler took its first sample.
  ASSERT_TRUE(clock.wait_for_parked(3));
  // Cancels `stop` alone. Cancelling `drain` would close the batcher at once, and the waiting
  // sample might not be written.
  stop.cancel();
  EXPECT_EQ(spawner.join(), 0u);
  // The clock was never advanced, so the first sample is the only one there can be.
  EXPECT_EQ(one(s, "SELECT count(*)::text AS v FROM essential_metrics_node_samples"), "1");
}

}  // namespace
}  // namespace trelvon::essential_metrics_bringup
