// Rows per second of the batched request insert and completion insert, the completions
// acknowledgement and poll with a backlog in the table, the renewal of thousands of request
// locks with every statement on a generic plan, the time to store one snapshot or outcome of
// tens of MiB, and the time of each statement conditioned on the pins for thousands of keys,
// planned for its parameters and generic, against a real server.
//
//   export TRELVON_BENCH_PG_URL=postgresql://user@127.0.0.1:port/db
//   build/release/bench/backend-postgres/trelvon_bench_backend_postgres
//
// The database is migrated first if needed; every iteration inserts fresh keys. Use a
// throwaway database: rows are left behind, and the backlog runs empty action_call_completions
// first.
#include <trelvon/backend_postgres/backend.hpp>
#include <trelvon/backend_postgres_migrations/migrations.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace trelvon::backend_postgres;
namespace pg = trelvon::postgres_pool;

std::optional<pg::Pool>& pool() {
  static std::optional<pg::Pool> instance = []() -> std::optional<pg::Pool> {
    const char* url = std::getenv("TRELVON_BENCH_PG_URL");
    if (url == nullptr) return std::nullopt;
    auto pool = pg::Pool::connect(trelvon::secret_string::SecretString::from_str(url),
                                  pg::PoolOptions{.max_connections = 4});
    if (!pool) return std::nullopt;
    if (!trelvon::backend_postgres_migrations::run(*pool)) return std::nullopt;
    return std::move(*pool);
  }();
  return instance;
}

std::optional<PostgresBackend>& backend() {
  static std::optional<PostgresBackend> instance = []() -> std::optional<PostgresBackend> {
    if (!pool()) return std::nullopt;
    return PostgresBackend(*pool());
  }();
  return instance;
}

// A one-connection backend whose statements are planned under `mode` (the server's
// `plan_cache_mode`). The pool makes its own planner settings before its first prepared statement
// (they would override a mode given in the URL), so the mode is set on the connection after them.
std::optional<PostgresBackend> backend_planning(const char* mode) {
  const char* url = std::getenv("TRELVON_BENCH_PG_URL");
  if (url == nullptr || !pool()) return std::nullopt;
  auto p = pg::Pool::connect(trelvon::secret_string::SecretString::from_str(url),
                             pg::PoolOptions{.max_connections = 1});
  if (!p) return std::nullopt;
  {
    auto conn = p->acquire();
    const std::string set = std::string("SET plan_cache_mode = ") + mode;
    if (!conn || !conn->query_prepared("SELECT 1") || !conn->execute_script(set.c_str())) {
      return std::nullopt;
    }
  }
  return PostgresBackend(std::move(*p));
}

// Every statement on a generic plan, as a prepared statement soon runs one: the plan cannot see
// the parameters' sizes.
std::optional<PostgresBackend>& generic_backend() {
  static std::optional<PostgresBackend> instance = backend_planning("force_generic_plan");
  return instance;
}

// Every statement planned for its parameters, as its first calls are.
std::optional<PostgresBackend>& custom_backend() {
  static std::optional<PostgresBackend> instance = backend_planning("force_custom_plan");
  return instance;
}

// Runs one statement (simple protocol); false on any failure.
bool execute(const std::string& sql) {
  auto conn = pool()->acquire();
  return conn && conn->execute_script(sql.c_str()).has_value();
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

// The table holds `backlog` unacknowledged rows besides the measured ones. With `stale` set its
// statistics are those an analysis taken at a quiet moment leaves: one row left, then the
// backlog written into the freed pages. Each iteration records 1024 completions of distinct
// instances (untimed) and then acknowledges them, or polls them and acknowledges them untimed.
void completions_with_backlog(benchmark::State& state, bool ack) {
  auto& b = backend();
  if (!b) {
    state.SkipWithError("set TRELVON_BENCH_PG_URL to a reachable database");
    return;
  }
  const auto backlog = static_cast<std::int64_t>(state.range(0));
  const bool stale = state.range(1) != 0;
  const std::string fill =
      "INSERT INTO action_call_completions "
      "(vm_id, promise_state_id, effect_number, execution_result) "
      "SELECT gen_random_uuid(), g, g, '\\x17'::bytea FROM generate_series(1, " +
      std::to_string(backlog) + ") g";
  bool ready = execute("TRUNCATE action_call_completions") && execute(fill);
  if (stale) {
    ready = ready &&
            execute("DELETE FROM action_call_completions WHERE promise_state_id < " +
                    std::to_string(backlog)) &&
            execute("VACUUM ANALYZE action_call_completions") && execute(fill);
  } else {
    ready = ready && execute("ANALYZE action_call_completions");
  }
  if (!ready) {
    state.SkipWithError("cannot prepare the backlog");
    return;
  }
  constexpr std::uint64_t keys = 1024;
  const Bytes result(64, 0x17);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<CompletionRecord> items;
    std::vector<CompletionKey> done;
    for (std::uint64_t i = 0; i < keys; ++i) {
      items.push_back({{fresh_id(), 1}, 1, result});
      done.push_back(items.back().key);
    }
    auto recorded = b->record_completions(items);
    if (!recorded) state.SkipWithError(recorded.error().message().c_str());
    state.ResumeTiming();
    if (ack) {
      auto r = b->ack_completions(done);
      if (!r) state.SkipWithError(r.error().message().c_str());
    } else {
      auto r = b->poll_completions(done);
      if (!r || r->size() != keys) state.SkipWithError("the poll missed recorded keys");
      state.PauseTiming();
      (void)b->ack_completions(done);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(keys));
}

// One renewal of `keys` request locks, one per instance, each instance pinned by the renewing
// node, on a generic plan. The rows are made once per argument and renewed every iteration.
void BM_RenewRequestLocksGenericPlan(benchmark::State& state) {
  auto& b = generic_backend();
  if (!b) {
    state.SkipWithError("set TRELVON_BENCH_PG_URL to a reachable database");
    return;
  }
  const auto keys = state.range(0);
  const NodeId owner = fresh_id<NodeId>();
  const std::string o = "'" + owner.to_string() + "'::uuid";
  const bool ready =
      execute(
          "WITH s AS (INSERT INTO vm_runtime_snapshots (vm_id, executable_id, snapshot) "
          "SELECT gen_random_uuid(), gen_random_uuid(), '\\x00'::bytea "
          "FROM generate_series(1, " +
          std::to_string(keys) +
          ") RETURNING vm_id), "
          "w AS (INSERT INTO runnable_workloads (workload_id, node_id, expires_at) "
          "SELECT vm_id, " +
          o +
          ", NOW() + interval '1 hour' FROM s) "
          "INSERT INTO action_call_requests (vm_id, promise_state_id, effect_number, "
          "request, locked_by, lock_expires_at) SELECT vm_id, 1, 1, '\\x01'::bytea, " +
          o + ", NOW() + interval '1 hour' FROM s") &&
      execute("ANALYZE action_call_requests") && execute("ANALYZE runnable_workloads");
  std::vector<ActionCallRequestKey> batch;
  if (ready) {
    auto conn = pool()->acquire();
    const std::string sql = "SELECT vm_id FROM action_call_requests WHERE locked_by = " + o;
    auto rows = conn ? conn->query(sql.c_str())
                     : tl::expected<pg::Rows, pg::Error>(tl::unexpected(conn.error()));
    if (rows) {
      auto col = rows->column("vm_id", pg::oid::uuid);
      for (std::size_t i = 0; col && i < rows->size(); ++i) {
        batch.push_back({InstanceId::from_uuid(rows->uuid(i, *col).value()).value(), 1});
      }
    }
  }
  if (static_cast<std::int64_t>(batch.size()) != keys) {
    state.SkipWithError("cannot prepare the locks");
    return;
  }
  for (auto _ : state) {
    auto r = b->renew_action_call_request_locks(batch, owner,
                                                UtcMicros{UtcMicros::now().micros + 60'000'000});
    if (!r || static_cast<std::int64_t>(r->size()) != keys) {
      state.SkipWithError("the renewal failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * keys);
}

// One large value stored for an instance pinned by the writing node: a snapshot rewritten
// (first argument 0) or an outcome recorded (1), of the second argument's MiB of bytes that do
// not compress; or (2) the next snapshot of that state with a 64 KiB value appended after the
// first store, or (3) the load of that stored snapshot for a revival, or (4) the load of the same
// bytes kept in the row (as rows stored before chunking are, and every snapshot was). The row (and
// for 2 to 4
// the first store) is made before each iteration; the time is the store's or the load's alone.
// `written_bytes` counts the snapshot bytes each store wrote (what the row holds, and the chunks
// written by that store).
void BM_LargeValueStatement(benchmark::State& state) {
  auto& b = backend();
  if (!b) {
    state.SkipWithError("set TRELVON_BENCH_PG_URL to a reachable database");
    return;
  }
  const bool outcome = state.range(0) == 1;
  const bool later = state.range(0) == 2;
  const bool load = state.range(0) == 3;
  const bool row_load = state.range(0) == 4;
  const auto size = static_cast<std::size_t>(state.range(1)) << 20;
  Bytes bytes(size);
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (auto& byte : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    byte = static_cast<std::uint8_t>(x);
  }
  Bytes next = bytes;
  next.insert(next.end(), bytes.begin(), bytes.begin() + (64 << 10));
  const NodeId owner = fresh_id<NodeId>();
  double written = 0;
  // The snapshot bytes written for `id` by the transactions after `xid` (its row's, and its chunks
  // written since), or with `xid` -1 the last transaction id now.
  const auto written_since = [](const std::string& id, std::int64_t xid) -> double {
    auto conn = pool()->acquire();
    if (!conn) return 0;
    auto rows = conn->query(
        (xid < 0 ? std::string("SELECT (txid_current() % 4294967296)::bigint AS n")
                 : "SELECT (length(snapshot) + COALESCE(length(chunks), 0) + COALESCE((SELECT "
                   "sum(length(bytes)) FROM vm_runtime_snapshot_chunks c WHERE c.vm_id = s.vm_id "
                   "AND c.xmin::text::bigint > " +
                       std::to_string(xid) +
                       "), 0))::bigint AS n FROM vm_runtime_snapshots s WHERE vm_id = " + id)
            .c_str());
    if (!rows && xid >= 0) {
      // The build before: no chunks.
      rows = conn->query(
          ("SELECT length(snapshot)::bigint AS n FROM vm_runtime_snapshots WHERE vm_id = " + id)
              .c_str());
    }
    if (!rows || rows->size() != 1) return 0;
    return static_cast<double>(*rows->int8(0, *rows->column("n", pg::oid::int8)));
  };
  for (auto _ : state) {
    state.PauseTiming();
    const InstanceId vm = fresh_id();
    const std::string id = "'" + vm.to_string() + "'::uuid";
    const bool ready = execute(
        "INSERT INTO vm_runtime_snapshots (vm_id, executable_id, snapshot) VALUES (" + id +
        ", gen_random_uuid(), '\\x00'::bytea); INSERT INTO runnable_workloads (workload_id, "
        "node_id, expires_at) VALUES (" +
        id + ", '" + owner.to_string() + "'::uuid, NOW() + interval '1 hour')");
    if (!ready) {
      state.SkipWithError("cannot prepare the instance");
      break;
    }
    if (later || load) {
      const SnapshotItem first{vm, bytes};
      auto r = b->store_snapshots(std::span<const SnapshotItem>(&first, 1), owner);
      if (!r || !r->empty()) {
        state.SkipWithError("the first snapshot was not stored");
        break;
      }
    }
    const double xid = outcome || load || row_load ? 0 : written_since(id, -1);
    if (row_load) {
      auto conn = pool()->acquire();
      pg::Params p;
      p.add_bytea(bytes);
      if (!conn ||
          !conn->query(
              ("UPDATE vm_runtime_snapshots SET snapshot = $1 WHERE vm_id = " + id).c_str(), p)) {
        state.SkipWithError("the row was not written");
        break;
      }
    }
    state.ResumeTiming();
    bool stored = false;
    if (row_load) {
      auto r = b->load_for_revive(vm);
      stored = r && r->snapshot == bytes;
    } else if (load) {
      auto r = b->load_for_revive(vm);
      stored = r && r->snapshot == bytes;
    } else if (later) {
      const SnapshotItem item{vm, next};
      auto r = b->store_snapshots(std::span<const SnapshotItem>(&item, 1), owner);
      stored = r && r->empty();
    } else if (outcome) {
      const OutcomeItem item{vm, Outcome{Outcome::Kind::value, bytes}};
      auto r = b->record_outcomes(std::span<const OutcomeItem>(&item, 1), owner);
      stored = r && r->refused.empty() && r->differing.empty();
    } else {
      const SnapshotItem item{vm, bytes};
      auto r = b->store_snapshots(std::span<const SnapshotItem>(&item, 1), owner);
      stored = r && r->empty();
    }
    if (!stored) {
      state.SkipWithError("the value was not stored");
      break;
    }
    if (!outcome && !load && !row_load) {
      state.PauseTiming();
      written += written_since(id, static_cast<std::int64_t>(xid));
      state.ResumeTiming();
    }
  }
  if (!outcome && !load && !row_load)
    state.counters["written_bytes"] = written / state.iterations();
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

// The statements a node conditions on its pins, for a batch of keys of as many instances, each
// pinned by the writing node (first argument: 0 the snapshot store, 1 the outcome record, 2 the
// request insert, 3 the request lock of a revival), of the second argument's keys, planned for the
// parameters (third argument 0) or generic (1). The tables hold 50,000 other instances; the
// instances, their rows and the batch are made before each iteration, and the time is the
// statement's alone.
void BM_FencedStatement(benchmark::State& state) {
  const bool generic = state.range(2) == 1;
  auto& b = generic ? generic_backend() : custom_backend();
  if (!b) {
    state.SkipWithError("set TRELVON_BENCH_PG_URL to a reachable database");
    return;
  }
  static const bool others = execute(
      "WITH s AS (INSERT INTO vm_runtime_snapshots (vm_id, executable_id, snapshot) "
      "SELECT gen_random_uuid(), gen_random_uuid(), '\\x00'::bytea "
      "FROM generate_series(1, 50000) RETURNING vm_id), "
      "w AS (INSERT INTO runnable_workloads (workload_id, node_id, expires_at) "
      "SELECT vm_id, gen_random_uuid(), NOW() + interval '1 hour' FROM s RETURNING workload_id), "
      "o AS (INSERT INTO vm_execution_results (vm_id, result) "
      "SELECT workload_id, '\\x01'::bytea FROM w) "
      "INSERT INTO action_call_requests (vm_id, promise_state_id, effect_number, request) "
      "SELECT vm_id, 0, 0, '\\x01'::bytea FROM s; ANALYZE");
  if (!others) {
    state.SkipWithError("cannot make the other instances");
    return;
  }
  const int statement = static_cast<int>(state.range(0));
  const auto keys = static_cast<std::size_t>(state.range(1));
  const NodeId owner = fresh_id<NodeId>();
  const Bytes bytes(64, 0x5a);
  const UtcMicros deadline{UtcMicros::now().micros + 3'600'000'000};
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<InstanceId> vms;
    std::vector<Uuid> ids;
    for (std::size_t i = 0; i < keys; ++i) {
      vms.push_back(fresh_id());
      ids.push_back(vms.back().uuid());
    }
    std::sort(vms.begin(), vms.end());
    bool ready = false;
    if (auto conn = pool()->acquire()) {
      pg::Params p;
      p.add_uuid_array(ids).add_uuid(owner.uuid()).add_bool(statement == 3);
      ready = conn->query(
                      "WITH s AS (INSERT INTO vm_runtime_snapshots (vm_id, executable_id, "
                      "snapshot) SELECT id, gen_random_uuid(), '\\x00'::bytea "
                      "FROM UNNEST($1::uuid[]) AS id RETURNING vm_id), "
                      "w AS (INSERT INTO runnable_workloads (workload_id, node_id, expires_at) "
                      "SELECT vm_id, $2, NOW() + interval '1 hour' FROM s RETURNING workload_id) "
                      "INSERT INTO action_call_requests (vm_id, promise_state_id, "
                      "effect_number, request) SELECT workload_id, 0, 0, '\\x01'::bytea "
                      "FROM w WHERE $3",
                      p)
                  .has_value();
    }
    if (!ready) {
      state.SkipWithError("cannot prepare the instances");
      break;
    }
    std::vector<SnapshotItem> snapshots;
    std::vector<OutcomeItem> outcomes;
    std::vector<ActionCallRequestItem> requests;
    for (const InstanceId& vm : vms) {
      if (statement == 0) snapshots.push_back({vm, bytes});
      if (statement == 1) outcomes.push_back({vm, Outcome{Outcome::Kind::value, bytes}});
      if (statement == 2) requests.push_back({{vm, 0}, 0, bytes});
    }
    state.ResumeTiming();
    bool done = false;
    if (statement == 0) {
      auto r = b->store_snapshots(snapshots, owner);
      done = r && r->empty();
    } else if (statement == 1) {
      auto r = b->record_outcomes(outcomes, owner);
      done = r && r->refused.empty() && r->differing.empty();
    } else if (statement == 2) {
      auto r = b->record_action_call_requests(requests, owner, deadline);
      done = r && r->refused.empty() && r->replayed.empty();
    } else {
      auto r = b->lock_action_call_requests(vms, owner, deadline);
      done = r && r->size() == keys &&
             std::all_of(r->begin(), r->end(), [](const auto& o) { return o.locked.size() == 1; });
    }
    if (!done) {
      state.SkipWithError("the statement did not write every key");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(keys));
}

void BM_AckCompletionsWithBacklog(benchmark::State& state) {
  completions_with_backlog(state, true);
}
void BM_PollCompletionsWithBacklog(benchmark::State& state) {
  completions_with_backlog(state, false);
}

BENCHMARK(BM_RecordActionCallRequests)->Arg(1)->Arg(16)->Arg(256)->UseRealTime();
BENCHMARK(BM_RecordCompletions)->Arg(1)->Arg(16)->Arg(256)->UseRealTime();
// {backlog, stale statistics}
BENCHMARK(BM_AckCompletionsWithBacklog)
    ->ArgsProduct({{1000, 30000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RenewRequestLocksGenericPlan)
    ->Arg(2048)
    ->Arg(8192)
    ->Arg(16384)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
// {snapshot 0 / outcome 1 / later snapshot 2 / snapshot load 3 / load of a row's bytes 4, MiB}
BENCHMARK(BM_LargeValueStatement)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {20, 40, 128, 256}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(4);
// {snapshot 0 / outcome 1 / request insert 2 / request lock 3, keys, custom 0 / generic 1 plan}
BENCHMARK(BM_FencedStatement)
    ->ArgsProduct({{0, 1, 2, 3}, {256, 4096, 16384}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_PollCompletionsWithBacklog)
    ->ArgsProduct({{1000, 30000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
