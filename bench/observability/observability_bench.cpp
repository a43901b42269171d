// Observability events: what the sink writes per second into a real server, and what the
// observability hooks add to one driver pass.
//
//   export TRELVON_BENCH_PG_URL=postgresql://user@127.0.0.1:port/db
//   build/release/bench/observability/trelvon_bench_observability
//
// BM_EventsSink: batches of `max_batch` events through the events sink (one multi-row INSERT
// with the absorb trigger), on 1 or 2 threads like 1 or 2 flushers; items/s is the event rate
// the pipeline keeps without drops. BM_DriverPassHooks: the hooks of one driver pass (one
// settlement and one persisted snapshot) with events off (no hooks) and on (ObservabilityHooks
// into the emitter and its lossy batcher, whose flusher discards). Use a throwaway database:
// rows are left behind.
#include <trelvon/observability_events_bringup/emitter.hpp>
#include <trelvon/observability_store_postgres/bringup.hpp>
#include <trelvon/observability_store_postgres_migrations/migrations.hpp>
#include <trelvon/vm_driver/hooks.hpp>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <optional>

namespace {

using namespace trelvon;
namespace osp = observability_store_postgres;
namespace oeb = observability_events_bringup;
namespace vd = vm_driver;
using namespace std::chrono_literals;

std::optional<osp::Store>& store() {
  static std::optional<osp::Store> instance = []() -> std::optional<osp::Store> {
    const char* url = std::getenv("TRELVON_BENCH_PG_URL");
    if (url == nullptr) return std::nullopt;
    auto pool =
        osp::open_write_pool(osp::PoolConfig{secret_string::SecretString::from_str(url), 4, 600s});
    if (!pool) return std::nullopt;
    if (!observability_store_postgres_migrations::run(*pool)) return std::nullopt;
    return osp::Store(*pool);
  }();
  return instance;
}

std::atomic<std::uint64_t> next_sequence{0};
const auto bench_node = ids::NodeId::new_uuid_v4();

void BM_EventsSink(benchmark::State& state) {
  if (!store()) {
    state.SkipWithError("set TRELVON_BENCH_PG_URL to a reachable database");
    return;
  }
  const auto batch_size = static_cast<std::size_t>(state.range(0));
  // Every batch is a full one, so each goes through the statement prepared for that size.
  oeb::BackendFlusher sink(*store(), batch_size);
  const auto vm = ids::InstanceId::new_uuid_v4();
  std::vector<osp::StoredEvent> batch;
  for (auto _ : state) {
    state.PauseTiming();
    batch.clear();
    for (std::size_t i = 0; i < batch_size; ++i) {
      const auto seq = next_sequence.fetch_add(1);
      batch.push_back(osp::StoredEvent{
          bench_node, seq, timestamp::UtcMicros::now(),
          oeb::Payload{vd::VmDriverPayload{
              vm, seq, vd::ObservedPromiseSettled{seq, vd::SettlementResolved{}}}}});
    }
    state.ResumeTiming();
    if (!sink.flush(batch)) state.SkipWithError("flush failed");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch_size));
}
BENCHMARK(BM_EventsSink)->Arg(256)->Threads(1)->Threads(2)->UseRealTime();

class Discard final : public lossy_batcher::Flusher<osp::StoredEvent> {
 public:
  tl::expected<void, lossy_batcher::FlushError> flush(
      const std::vector<osp::StoredEvent>&) override {
    return {};
  }
};

void BM_DriverPassHooks(benchmark::State& state) {
  const bool events_on = state.range(0) != 0;
  task_kit::CancellationToken drain;
  auto batcher = lossy_batcher::lossy_batcher<osp::StoredEvent>(
      "bench", *lossy_batcher::validate({3, 256, 1s, 1}), std::make_shared<Discard>(), drain);
  auto driver_thread = task_kit::Thread::spawn(
      {"bench batcher"}, [d = std::move(batcher.driver)]() mutable { (void)d(); });
  {
    auto emitter = std::make_shared<oeb::Emitter>(bench_node, std::move(batcher.handle));
    const auto vm = ids::InstanceId::new_uuid_v4();
    vd::OptionalHooks hooks(events_on ? std::make_unique<vd::ObservabilityHooks>(
                                            vm, emitter, vd::VmDriverHooksPolicy{true})
                                      : nullptr);
    emitter.reset();
    const tl::expected<vd::ReadyValue, vd::ReadyException> settled = vd::ReadyValue::from_int(1);
    std::uint64_t id = 0;
    for (auto _ : state) {
      hooks.promise_settled(vd::PromiseStateId{id++}, settled);
      hooks.snapshot_persisted(4096);
    }
  }
  drain.cancel();
  driver_thread->join();
}
BENCHMARK(BM_DriverPassHooks)->Arg(0)->Arg(1);

}  // namespace
