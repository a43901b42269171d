// Claims per second and instances driven per second by one node, against a real server.
//
//   export TRELVON_BENCH_PG_URL=postgresql://user@127.0.0.1:port/db
//   build/release/bench/workload-pinning/trelvon_bench_workload_pinning
//
// BM_ClaimAndRelease: the claim statement alone, `limit` rows per claim, each batch released
// again in one statement (items: rows claimed).
// BM_ClaimWhileAsleep: a claim that finds nothing while `n` instances sleep for an hour (put to
// sleep by the sleep statement itself); its time should not grow with `n` (items: claims).
// BM_RefreshPinnings: the heartbeat refresh of `pins` pins held by one node, over a pool whose
// statements wait for a lock at most `lock_timeout` ms (0: no limit) (items: pins extended).
// BM_NodeDrive: one node (pinning manager and execution driver) at a capacity of `max_pinned`
// drives 1024 runnable instances of a no-op workflow (the VM ends at once, finished) until
// every one is parked and the node has stopped (items: instances driven and parked).
//
// The database is migrated first if needed. Use a throwaway database.
#include <trelvon/backend_postgres/backend.hpp>
#include <trelvon/backend_postgres_migrations/migrations.hpp>
#include <trelvon/execution_driver/driver.hpp>
#include <trelvon/workload_pinning_manager/manager.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace trelvon;
namespace pg = trelvon::postgres_pool;
using ids::InstanceId;

// The initializer runs once, on the first call, so connecting and migrating happen once per
// process. A missing URL, a failed connect or a failed migration leaves an empty optional that is
// kept for the rest of the run, and each benchmark then skips itself with an error.
std::optional<pg::Pool>& pool() {
  static std::optional<pg::Pool> instance = []() -> std::optional<pg::Pool> {
    const char* url = std::getenv("TRELVON_BENCH_PG_URL");
    if (url == nullptr) return std::nullopt;
    auto p = pg::Pool::connect(secret_string::SecretString::from_str(url),
                               pg::PoolOptions{.max_connections = 8});
    if (!p) return std::nullopt;
    if (!backend_postgres_migrations::run(*p)) return std::nullopt;
    return std::move(*p);
  }();
  return instance;
}

// Dereferences pool() without testing it, so a caller must have found the pool present first, as
// the benchmarks do before they call fresh_workloads. False covers both a connection that could
// not be had and a script that failed.
bool exec(const std::string& sql) {
  auto conn = pool()->acquire();
  return conn && conn->execute_script(sql.c_str()).has_value();
}

// `n` runnable instances (a snapshot row and a runnable row each); every earlier row goes.
bool fresh_workloads(std::size_t n) {
  // The second INSERT copies whatever the snapshot table holds, so that table has to be emptied
  // and refilled before it. With `n` = 0, generate_series(1, 0) yields no rows and both tables end
  // up empty.
  return exec(
      fmt::format("DELETE FROM runnable_workloads; DELETE FROM vm_runtime_snapshots;"
                  "INSERT INTO vm_runtime_snapshots (vm_id, executable_id, snapshot) "
                  "SELECT gen_random_uuid(), gen_random_uuid(), '\\x01'::bytea "
                  "FROM generate_series(1, {});"
                  "INSERT INTO runnable_workloads (workload_id) SELECT vm_id FROM "
                  "vm_runtime_snapshots;",
                  n));
}

void BM_ClaimAndRelease(benchmark::State& state) {
  if (!pool()) {
    state.SkipWithError("set TRELVON_BENCH_PG_URL to a reachable database");
    return;
  }
  const auto limit = state.range(0);
  // 4096 rows against a largest `limit` of 256: with each batch released before the next claim, a
  // claim has rows to spare and can fill its limit.
  if (!fresh_workloads(4096)) {
    state.SkipWithError("cannot create workloads");
    return;
  }
  const backend_postgres::PostgresBackend backend(*pool());
  const ids::NodeId node = ids::NodeId::new_uuid_v4();
  std::int64_t claimed = 0;
  for (auto _ : state) {
    // The expiry is worked out anew for each claim: now plus 15,000,000 microseconds, which is 15
    // seconds.
    auto ids = backend.poll_unpinned(
        limit, node,
        backend_postgres::UtcMicros{backend_postgres::UtcMicros::now().micros + 15'000'000});
    if (!ids) {
      state.SkipWithError(ids.error().message().c_str());
      return;
    }
    claimed += static_cast<std::int64_t>(ids->size());
    // Building the release list and writing the release stay outside the measured time, so the
    // figure is that of the claim alone.
    state.PauseTiming();
    std::vector<backend_postgres::UnpinItem> items;
    for (const auto& pin : *ids) {
      items.push_back({pin.workload_id, backend_postgres::UnpinMode::release, pin.expires_at});
    }
    if (!backend.unpin_workloads(node, items)) state.SkipWithError("release failed");
    state.ResumeTiming();
  }
  // Counts the rows that came back and not `limit` times the iterations, so a claim that returns
  // fewer rows does not inflate the rate.
  state.SetItemsProcessed(claimed);
}

// The sleeping rows are made by the backend itself: claim all `n` in one go, then unpin them in
// sleep mode. The timed loop then claims from a table in which nothing is due.
void BM_ClaimWhileAsleep(benchmark::State& state) {
  if (!pool()) {
    state.SkipWithError("set TRELVON_BENCH_PG_URL to a reachable database");
    return;
  }
  const auto n = state.range(0);
  if (!fresh_workloads(static_cast<std::size_t>(n))) {
    state.SkipWithError("cannot create workloads");
    return;
  }
  const backend_postgres::PostgresBackend backend(*pool());
  const ids::NodeId node = ids::NodeId::new_uuid_v4();
  const auto in = [](std::int64_t micros) {
    return backend_postgres::UtcMicros{backend_postgres::UtcMicros::now().micros + micros};
  };
  auto pins = backend.poll_unpinned(n, node, in(15'000'000));
  // A row left unclaimed here would stay runnable, and the timed loop would pick it up instead of
  // finding nothing.
  if (!pins || static_cast<std::int64_t>(pins->size()) != n) {
    state.SkipWithError("cannot claim the workloads");
    return;
  }
  std::vector<backend_postgres::UnpinItem> items;
  for (const auto& pin : *pins) {
    // The fourth field is the wake time: 3,600,000,000 microseconds from now, one hour, so that no
    // row comes due during the timed loop.
    items.push_back(
        {pin.workload_id, backend_postgres::UnpinMode::sleep, pin.expires_at, in(3'600'000'000)});
  }
  // With `n` = 0 there is nothing to put to sleep, and the statement is left out.
  if (!items.empty() && !backend.unpin_workloads(node, items)) {
    state.SkipWithError("cannot put the workloads to sleep");
    return;
  }
  for (auto _ : state) {
    // The limit of 500 is the same for every `n`, so the number of sleeping rows is what differs
    // between the runs.
    auto claimed = backend.poll_unpinned(500, node, in(15'000'000));
    // A claim that returns rows has done other work than the one measured here, so it ends the run
    // with an error and does not count as a slow iteration.
    if (!claimed || !claimed->empty()) {
      state.SkipWithError("a claim failed or found a sleeping workload");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RefreshPinnings(benchmark::State& state) {
  if (!pool()) {
    state.SkipWithError("set TRELVON_BENCH_PG_URL to a reachable database");
    return;
  }
  const auto pins = static_cast<std::size_t>(state.range(0));
  // The lock timeout is an option of the pool, so this benchmark opens a pool of its own, with one
  // connection. The variable is known to be set, since pool() was present above.
  auto own =
      pg::Pool::connect(secret_string::SecretString::from_str(std::getenv("TRELVON_BENCH_PG_URL")),
                        pg::PoolOptions{.max_connections = 1,
                                        .lock_timeout = std::chrono::milliseconds(state.range(1))});
  // The rows are written through the shared pool, not through `own`, so the lock timeout under
  // test does not apply to the setup.
  if (!own || !fresh_workloads(pins)) {
    state.SkipWithError("cannot create workloads");
    return;
  }
  const backend_postgres::PostgresBackend backend(*own);
  const ids::NodeId node = ids::NodeId::new_uuid_v4();
  auto deadline = [] {
    return backend_postgres::UtcMicros{backend_postgres::UtcMicros::now().micros + 15'000'000};
  };
  auto held = backend.poll_unpinned(static_cast<std::int64_t>(pins), node, deadline());
  if (!held || held->size() != pins) {
    state.SkipWithError("cannot claim the workloads");
    return;
  }
  std::int64_t extended = 0;
  for (auto _ : state) {
    auto refreshed = backend.refresh_pinnings(node, *held, deadline());
    // Fewer pins extended than held would make later iterations cheaper, so a partial refresh ends
    // the run.
    if (!refreshed || refreshed->extended.size() != pins) {
      state.SkipWithError("refresh failed");
      return;
    }
    // The size is read before the next line moves the vector away. Each refresh then presents the
    // pins as the previous one returned them, not as they were first claimed.
    extended += static_cast<std::int64_t>(refreshed->extended.size());
    *held = std::move(refreshed->extended);
  }
  state.SetItemsProcessed(extended);
}

// The no-op workflow: its VM has finished by the time a drive looks.
class NoopVm final : public execution_driver::RunningVm {
 public:
  // Holds references to the counter, condition variable and mutex of the NoopRuntimes that made
  // it, so it must not outlive that object. BM_NodeDrive keeps the runtimes until the driver
  // thread has been joined.
  explicit NoopVm(std::atomic<std::size_t>& done, std::condition_variable& cv, std::mutex& m)
      : done_(done), cv_(cv), m_(m) {}
  std::optional<execution_driver::VmEnd> evicted(const task_kit::CancellationToken&) override {
    {
      // The mutex is needed although the counter is atomic: without it the count could rise and
      // the notification be sent after wait() has tested its condition but before it sleeps, and
      // the wakeup would be lost.
      std::lock_guard lock(m_);
      ++done_;
    }
    cv_.notify_all();
    return execution_driver::VmEnd{execution_driver::VmEnd::Kind::finished, {}};
  }
  // Nothing to interrupt, since evicted() returns at once and does not wait for its token.
  void cancel() override {}

 private:
  std::atomic<std::size_t>& done_;
  std::condition_variable& cv_;
  std::mutex& m_;
};

class NoopRuntimes final : public execution_driver::VmRuntimes {
 public:
  tl::expected<execution_driver::ObtainedVm, execution_driver::RevivalError> obtain(
      const InstanceId&) override {
    return execution_driver::ObtainedVm{std::make_shared<NoopVm>(done, cv, m), nullptr};
  }
  // True once `n` drives have been counted. After 300 seconds it returns the state of the
  // condition instead of waiting on, so a stuck node fails the benchmark and does not hang it.
  bool wait(std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 300s, [&] { return done >= n; });
  }
  std::atomic<std::size_t> done{0};
  std::condition_variable cv;
  std::mutex m;
};

class NoOutcomes final : public execution_driver::TerminalOutcomes {
 public:
  tl::expected<void, execution_driver::OutcomeError> record_step_error(const InstanceId&,
                                                                       std::string_view) override {
    return {};
  }
};

void BM_NodeDrive(benchmark::State& state) {
  if (!pool()) {
    state.SkipWithError("set TRELVON_BENCH_PG_URL to a reachable database");
    return;
  }
  constexpr std::size_t instances = 1024;
  const auto capacity = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    // The threads are started after timing resumes, so an iteration measures starting them,
    // driving the instances, stopping and both joins, but not creating the rows.
    state.PauseTiming();
    if (!fresh_workloads(instances)) {
      state.SkipWithError("cannot create workloads");
      return;
    }
    auto runtimes = std::make_shared<NoopRuntimes>();
    const task_kit::CancellationToken stop_execution, stop_maintenance;
    // With a queue bound of 1, at most one claimed batch waits between the manager and the driver.
    auto [tx, rx] = task_kit::bounded_queue<std::vector<execution_driver::PinnedHandle>>(1);
    workload_pinning_manager::Params params;
    // Polling and the driver each get a child of `stop_execution`, so the single cancel below
    // stops both. `stop_maintenance` is handed over but not cancelled in this benchmark.
    params.stop_polling = stop_execution.child();
    params.stop_maintenance = stop_maintenance;
    params.backend = std::make_shared<workload_pinning_manager::PostgresPinningBackend>(
        backend_postgres::PostgresBackend(*pool()));
    params.pinned_batches = std::move(tx);
    params.max_pinned = capacity;
    state.ResumeTiming();

    std::thread manager([params = std::move(params)]() mutable {
      (void)workload_pinning_manager::run(std::move(params));
    });
    std::thread driver([&, rx = std::move(rx)]() mutable {
      execution_driver::run(stop_execution.child(), std::move(rx),
                            {runtimes, std::make_shared<NoOutcomes>()});
    });
    // Returns when 1024 drives have been counted, which says nothing yet about the parks; those
    // are covered by the joins that follow, still inside the timed part.
    const bool all = runtimes->wait(instances);
    stop_execution.cancel();
    driver.join();
    manager.join();  // every park is written
    if (!all) state.SkipWithError("not every instance was driven");
  }
  // 1024 per iteration: 3 iterations count as 3072 items.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(instances));
}

// Wall-clock time is used throughout because the work is done in the database server and in other
// threads, which the CPU time of the benchmark thread would not show.
BENCHMARK(BM_ClaimAndRelease)->Arg(1)->Arg(64)->Arg(256)->UseRealTime();
BENCHMARK(BM_ClaimWhileAsleep)->Arg(0)->Arg(1000)->Arg(10000)->UseRealTime();
// The first argument is the number of pins, the second the lock timeout in milliseconds: 500 pins
// without a limit, then 500 pins with 3.5 seconds.
BENCHMARK(BM_RefreshPinnings)->Args({500, 0})->Args({500, 3500})->UseRealTime();
BENCHMARK(BM_NodeDrive)->Arg(1)->Arg(64)->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
