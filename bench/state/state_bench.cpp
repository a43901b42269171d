// The node's state layer against a real server: snapshots per second through the snapshot
// batcher, and the cost of one driver pass (revive + run to the first action call + persist).
//
//   export TRELVON_BENCH_PG_URL=postgresql://user@127.0.0.1:port/db
//   build/release/bench/state/trelvon_bench_state
//
// The database is migrated first if needed. Use a throwaway database: rows are left behind.
#include <trelvon/backend_postgres/backend.hpp>
#include <trelvon/backend_postgres_migrations/migrations.hpp>
#include <trelvon/state_vm_runtimes/factory.hpp>
#include <trelvon/vm_codec_msgpack/snapshot.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace trelvon;
using backend_postgres::InstanceId;
using backend_postgres::PostgresBackend;
using backend_postgres::WorkflowVersionId;
namespace pg = postgres_pool;
namespace svr = state_vm_runtimes;

// Connects and migrates on the first call only, and keeps the outcome: once it is nullopt, the
// benchmarks that check it are skipped for the rest of the process.
std::optional<PostgresBackend>& backend() {
  static std::optional<PostgresBackend> instance = []() -> std::optional<PostgresBackend> {
    const char* url = std::getenv("TRELVON_BENCH_PG_URL");
    if (url == nullptr) return std::nullopt;
    auto pool = pg::Pool::connect(secret_string::SecretString::from_str(url),
                                  pg::PoolOptions{.max_connections = 8});
    if (!pool) return std::nullopt;
    if (!backend_postgres_migrations::run(*pool)) return std::nullopt;
    return PostgresBackend(*pool);
  }();
  return instance;
}

// Ids come from one counter per id type, seeded with the clock in microseconds. Since rows are
// left behind, a start at zero would collide with those of an earlier run.
template <typename Id = InstanceId>
Id fresh_id() {
  static std::atomic<std::uint64_t> counter{
      static_cast<std::uint64_t>(backend_postgres::UtcMicros::now().micros)};
  std::uint64_t n = counter.fetch_add(1);
  ids::Uuid::Bytes bytes{};
  // Writes the counter big-endian into bytes 8 to 15: for 0x0102, byte 14 becomes 0x01 and byte 15
  // becomes 0x02.
  for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  bytes[0] = 0xbe;
  return Id::from_bytes(bytes).value();
}

// Returns a complete SQL literal, quotes and cast included, so the statement must not quote it
// again: bytes 01 ff become `'\x01ff'::bytea`.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out = "'\\x";
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out + "'::bytea";
}

// Callers must have checked `backend()` first, as it is dereferenced here without a test.
bool exec(const std::string& sql) {
  auto conn = backend()->pool().acquire();
  return conn && conn->execute_script(sql.c_str()).has_value();
}

// 256 producers, each with an instance of its own, submit snapshots of `range(0)` bytes in
// rounds of 16 each; the batcher closes batches at 256 or after 5 ms.
void BM_SnapshotBatcher(benchmark::State& state) {
  if (!backend()) {
    state.SkipWithError("set TRELVON_BENCH_PG_URL to a reachable database");
    return;
  }
  constexpr int producers = 256;
  constexpr int per_round = 16;
  // One buffer is shared by all producers, which only read it.
  const std::vector<std::uint8_t> snapshot(static_cast<std::size_t>(state.range(0)), 0x5a);
  std::vector<InstanceId> vms;
  const auto exe = fresh_id<WorkflowVersionId>();
  // Each instance gets its row up front, outside the timed loop.
  for (int i = 0; i < producers; ++i) {
    vms.push_back(fresh_id());
    if (!exec(fmt::format("INSERT INTO vm_runtime_snapshots (vm_id, executable_id, snapshot) "
                          "VALUES ('{}', '{}', '\\x01'::bytea)",
                          vms.back().to_string(), exe.to_string()))) {
      state.SkipWithError("inserting the instances failed");
      return;
    }
  }
  task_kit::CancellationToken stop;
  auto b = svr::snapshot_batcher(*backend(), batcher::Settings{256, 5ms}, stop);
  std::thread batcher_task(std::move(b.run));

  // The extra party, making 257, is the benchmark thread: it opens each round at `start` and
  // learns of its end at `done`.
  std::barrier start(producers + 1), done(producers + 1);
  std::atomic<bool> running{true};
  std::atomic<std::uint64_t> failures{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      svr::SnapshotAdapter adapter(vms[p], b.handle);
      for (;;) {
        start.arrive_and_wait();
        // Checked only after the barrier, so all producers see the same value for a round. On the
        // way out they skip `done`, where nobody would meet them.
        if (!running) return;
        for (int i = 0; i < per_round; ++i) {
          // Failures are counted instead of ending the thread, because a missing producer would
          // leave both barriers waiting forever.
          if (!adapter.persist_snapshot(snapshot)) ++failures;
        }
        done.arrive_and_wait();
      }
    });
  }
  // One iteration is one full round of 256 * 16 = 4096 snapshots.
  for (auto _ : state) {
    start.arrive_and_wait();
    done.arrive_and_wait();
  }
  // Must be cleared before the barrier opens. Otherwise the producers would start another round
  // and then block at `done`, and the joins below would hang.
  running = false;
  start.arrive_and_wait();
  for (auto& t : threads) t.join();
  // The batcher is stopped only after the last producer has left, since they submit through its
  // handle.
  stop.cancel();
  batcher_task.join();
  if (failures != 0) state.SkipWithError("a snapshot was not stored");
  state.SetItemsProcessed(state.iterations() * producers * per_round);
  // At 1024 bytes per snapshot a round counts as 4 MiB, at 64 KiB as 256 MiB.
  state.SetBytesProcessed(state.iterations() * producers * per_round * state.range(0));
}
BENCHMARK(BM_SnapshotBatcher)
    ->Arg(1024)
    ->Arg(64 * 1024)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One driver pass per instance: revive from the stored rows (snapshot + cached executable),
// run to the first action call, hand it to a handler that accepts it at once, persist the
// snapshot through the batcher (delay `range(0)` ms) and reach the wait for its settlement.
struct PassProbe {
  std::mutex mutex;
  std::condition_variable changed;
  // Number of times a driver has reached its settlement wait, over all instances. It is guarded by
  // `mutex` and not reset, so readers compare it with their own pass count.
  std::uint64_t waiting = 0;
};

// Accepts each effect without running anything, so no action work enters the measured pass.
struct AcceptingHandler final : vm_driver::EffectHandler {
  tl::expected<vm_driver::EffectHandled, vm_driver::CauseError> handle_effect(
      vm_driver::EmittedEffect) override {
    return vm_driver::EffectHandled{};
  }
};

// Marks the end of a pass: it reports that the driver has come to wait, then parks it until
// cancellation. No settlement is ever delivered and the deadline is ignored, so the instance can't
// run past its first await.
struct ProbeSettler final : vm_driver::PromiseSettler {
  std::shared_ptr<PassProbe> probe;
  explicit ProbeSettler(std::shared_ptr<PassProbe> p) : probe(std::move(p)) {}
  tl::expected<std::vector<vm_driver::PromiseSettlement>, vm_driver::SettleWaitError>
  get_promise_settlements(std::span<const vm_driver::PromiseStateId>,
                          const task_kit::CancellationToken& token, task_kit::Deadline) override {
    {
      // The count changes under the lock so that the waiting thread can't miss it between testing
      // its condition and going to sleep. The lock is released before the notify, so the woken
      // thread doesn't run into it.
      std::lock_guard lock(probe->mutex);
      ++probe->waiting;
    }
    probe->changed.notify_all();
    token.wait();
    return tl::unexpected(vm_driver::SettleWaitError{vm_driver::SettlerCancelled{}});
  }
};

// State 0 calls `act` into register 0 and goes to state 1, which awaits that register in place and
// goes to state 2, which returns it. The state ids are positions in `states`, so the order of the
// pushes matters.
vm_runtime::Executable action_then_return() {
  using namespace vm_bytecode_core;
  using vm_instructions_fullset::FullSet;
  vm_instructions_fullset::Function fn{{}, 1};
  fn.states.push_back(
      {{FullSet{vm_instructions_extcallset::ExtCallSet{vm_instructions_extcallset::ActionCall{
          RegisterId{0}, {"act", std::nullopt, {}}, {}, StateId{1}}}}}});
  fn.states.push_back({{FullSet{vm_instructions_coreset::CoreSet{
      vm_instructions_coreset::Await{RegisterId{0}, RegisterId{0}, StateId{2}}}}}});
  fn.states.push_back({{FullSet{
      vm_instructions_coreset::CoreSet{vm_instructions_coreset::Return{RegisterId{0}}}}}});
  return vm_runtime::Executable{{std::move(fn)}};
}

void BM_DriverPass(benchmark::State& state) {
  if (!backend()) {
    state.SkipWithError("set TRELVON_BENCH_PG_URL to a reachable database");
    return;
  }
  const vm_codec_msgpack::MsgPackCodec codec;
  const auto exe = action_then_return();
  const auto exe_id = fresh_id<WorkflowVersionId>();
  std::vector<std::uint8_t> bytecode, first_snapshot;
  (void)codec.encode(bytecode, exe);
  // The runtime is built only to get its initial state: function 0 entered with no arguments and
  // nothing run yet. That snapshot is the starting row of each instance.
  auto rt = vm_runtime::Runtime::with_custom_entrypoint(
      std::make_shared<const vm_runtime::Executable>(exe),
      vm_runtime_callspec::CallSpec{vm_bytecode_core::FunctionId{0}, {}});
  (void)vm_codec_msgpack::encode_snapshot(codec, first_snapshot, rt->state());
  // The fresh id also serves as the version, which keeps repeated runs from reusing a name and
  // version pair. `{1}` stands without quotes because `hex` supplies them.
  if (!exec(fmt::format("INSERT INTO vm_executables (id, name, version, bytecode) VALUES "
                        "('{0}', 'bench', '{0}', {1})",
                        exe_id.to_string(), hex(bytecode)))) {
    state.SkipWithError("inserting the executable failed");
    return;
  }
  task_kit::CancellationToken stop;
  // Instances run one at a time, so a batch closes by its delay and not by reaching 256; the
  // argument of 5 ms thus shows up in the pass time.
  auto b = svr::snapshot_batcher(
      *backend(), batcher::Settings{256, std::chrono::milliseconds(state.range(0))}, stop);
  std::thread batcher_task(std::move(b.run));
  // Shared by all revivals, which use the same executable id, so a pass can find the executable
  // loaded by an earlier one.
  auto executables = std::make_shared<state_vm_executables::ExecutablesCache>(
      state_vm_executables::ExecutablesCache::make(
          300s, state_vm_executables::ExecutablesFactory{*backend()})
          .first);
  auto probe = std::make_shared<PassProbe>();
  auto cache =
      svr::VmRuntimesCache::make(
          60s, svr::SpawningFactory{*backend(), executables,
                                    [probe](const InstanceId&) {
                                      return svr::Effector{std::make_unique<AcceptingHandler>(),
                                                           std::make_unique<ProbeSettler>(probe)};
                                    },
                                    std::nullopt, b.handle})
          .first;
  const std::string first = hex(first_snapshot);
  std::uint64_t passes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new instance per pass makes the cache miss, so `get` has to revive from the rows instead
    // of returning a running instance.
    const InstanceId vm = fresh_id();
    if (!exec(fmt::format("INSERT INTO vm_runtime_snapshots (vm_id, executable_id, snapshot) "
                          "VALUES ('{}', '{}', {})",
                          vm.to_string(), exe_id.to_string(), first))) {
      state.SkipWithError("inserting the instance failed");
      break;
    }
    state.ResumeTiming();
    auto handle = cache.get(vm);
    if (!handle) {
      state.SkipWithError(handle.error().debug().c_str());
      break;
    }
    {
      std::unique_lock lock(probe->mutex);
      // Pass 0 waits for the count to reach 1, pass 1 for 2, and so on. If the driver got there
      // first, the condition already holds and there is no sleep.
      probe->changed.wait(lock, [&] { return probe->waiting > passes; });
    }
    ++passes;
    state.PauseTiming();
    // Cancelling releases the parked settler. Waiting for the end, untimed, keeps this instance
    // from overlapping with the next pass.
    handle->value()->cancel();
    (void)svr::wait_for_end(*handle);
    state.ResumeTiming();
  }
  // Comes after the loop, when the instances that submitted through the batcher have been waited
  // for.
  stop.cancel();
  batcher_task.join();
}
BENCHMARK(BM_DriverPass)->Arg(0)->Arg(5)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
