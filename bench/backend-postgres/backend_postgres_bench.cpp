// Rows per second of the batched request insert and completion insert, against a real server.
//
//   export TRELVON_BENCH_PG_URL=postgresql://user@127.0.0.1:port/db
//   build/release/bench/backend-postgres/trelvon_bench_backend_postgres
//
// The database is migrated first if needed; every iteration inserts fresh keys. Use a
// throwaway database: rows are left behind.
#include <trelvon/backend_postgres/backend.hpp>
#include <trelvon/backend_postgres_migrations/migrations.hpp>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <optional>

namespace {

using namespace trelvon::backend_postgres;
namespace pg = trelvon::postgres_pool;

std::optional<PostgresBackend>& backend() {
  static std::optional<PostgresBackend> instance = []() -> std::optional<PostgresBackend> {
    const char* url = std::getenv("TRELVON_BENCH_PG_URL");
    if (url == nullptr) return std::nullopt;
    auto pool = pg::Pool::connect(trelvon::secret_string::SecretString::from_str(url),
                                  pg::PoolOptions{.max_connections = 4});
    if (!pool) return std::nullopt;
    if (!trelvon::backend_postgres_migrations::run(*pool)) return std::nullopt;
    return PostgresBackend(*pool);
  }();
  return instance;
}

// A fresh id per call (never nil): the keys of one batch share an instance id, promise ids
// 0..n-1.
template <typename Id = InstanceId>
Id fresh_id() {
  static std::atomic<std::uint64_t> counter{static_cast<std::uint64_t>(UtcMicros::now().micros)};
  std::uint64_t n = counter.fetch_add(1);
  trelvon::ids::Uuid::Bytes bytes{};
  for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  bytes[0] = 0xbe;
  return Id::from_bytes(bytes).value();
}

void BM_RecordActionCallRequests(benchmark::State& state) {
  auto& b = backend();
  if (!b) {
    state.SkipWithError("set TRELVON_BENCH_PG_URL to a reachable database");
    return;
  }
  const auto batch = static_cast<std::uint64_t>(state.range(0));
  const NodeId owner = fresh_id<NodeId>();
  const Bytes payload(64, 0x42);
  for (auto _ : state) {
    state.PauseTiming();
    const InstanceId vm = fresh_id();
    std::vector<ActionCallRequestItem> items;
    for (std::uint64_t i = 0; i < batch; ++i) items.push_back({{vm, i}, i, payload});
    state.ResumeTiming();
    auto r = b->record_action_call_requests(items, owner,
                                            UtcMicros{UtcMicros::now().micros + 15'000'000});
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch));
}

void BM_RecordCompletions(benchmark::State& state) {
  auto& b = backend();
  if (!b) {
    state.SkipWithError("set TRELVON_BENCH_PG_URL to a reachable database");
    return;
  }
  const auto batch = static_cast<std::uint64_t>(state.range(0));
  const Bytes result(64, 0x17);
  for (auto _ : state) {
    state.PauseTiming();
    const InstanceId vm = fresh_id();
    std::vector<CompletionRecord> items;
    for (std::uint64_t i = 0; i < batch; ++i) items.push_back({{vm, i}, i, result});
    state.ResumeTiming();
    auto r = b->record_completions(items);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch));
}

BENCHMARK(BM_RecordActionCallRequests)->Arg(1)->Arg(16)->Arg(256)->UseRealTime();
BENCHMARK(BM_RecordCompletions)->Arg(1)->Arg(16)->Arg(256)->UseRealTime();

}  // namespace
