// Durable action calls through a real server: requests recorded per second and completions
// settled per second at 1, 16 and 256 calls in flight, and the statements each call costs.
//
//   export TRELVON_BENCH_PG_URL=postgresql://user@127.0.0.1:port/db
//   build/release/bench/settlement/trelvon_bench_settlement
//
// BM_RecordRequests/N: N VMs each record one new request after the other through the request
// batcher's flush behind a coalescing loop (batches of at most 256, closed 5 ms after their
// first record, as the node's defaults). Items: requests recorded.
// BM_SettleCompletions/N: N VMs each, round after round, hand a finished call to the completions
// writer, wait for its settlement through the demand registry and the completions poller, and
// acknowledge it to the acker. Items: completions settled.
// Counters `<label>/call`: statements of each label per item (from the query counters), to set
// against the schema's minimum of one insert per request, one insert per completion, one poll
// and one delete per settlement when nothing is batched.
//
// The database is migrated first if needed. Use a throwaway database.
#include <trelvon/action_completions_reconciler/acker.hpp>
#include <trelvon/action_completions_reconciler/poller.hpp>
#include <trelvon/action_completions_reconciler/writer.hpp>
#include <trelvon/action_effect_reconciler/request_batcher.hpp>
#include <trelvon/backend_postgres/backend.hpp>
#include <trelvon/backend_postgres_migrations/migrations.hpp>
#include <trelvon/metrics/debugging_recorder.hpp>
#include <trelvon/task_kit/oneshot.hpp>
#include <trelvon/task_kit/queue.hpp>
#include <trelvon/task_kit/thread.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <optional>

namespace {

using namespace std::chrono_literals;
using namespace trelvon;
namespace pg = trelvon::postgres_pool;
using ids::InstanceId;

// The first call creates the recorder and installs it for the process; later calls return that
// same instance, which is where `statements` reads its counts.
std::shared_ptr<metrics::DebuggingRecorder> recorder() {
  static auto rec = [] {
    auto r = std::make_shared<metrics::DebuggingRecorder>();
    metrics::install_recorder(r);
    return r;
  }();
  return rec;
}

// Set up once, on the first call, in a fixed order: recorder, connection, migrations. With the
// recorder in place first, the pool's queries can be counted from the start. A failure is kept as
// well: after a nullopt there is no second attempt in this process.
std::optional<pg::Pool>& pool() {
  static std::optional<pg::Pool> instance = []() -> std::optional<pg::Pool> {
    (void)recorder();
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

// Dereferences the pool unchecked, so callers must have seen `pool()` hold a value. False means
// that either no connection was acquired or the script failed.
bool exec(const std::string& sql) {
  auto conn = pool()->acquire();
  return conn && conn->execute_script(sql.c_str()).has_value();
}

// The counter is cumulative over the process, so a single reading says nothing about one
// benchmark; callers subtract an earlier reading.
std::uint64_t statements(const std::string& label) {
  return recorder()->counter_value(
      metrics::Key{"trelvon_postgres_queries_total", {{"label", label}}});
}

// A coalescing loop as the node's batchers run it: a batch closes when full or `delay` after
// its first item; one flush at a time; each submitter waits for its own reply.
template <typename Item, typename Reply>
class CoalescingLoop {
 public:
  using Flush = std::function<std::vector<Reply>(std::span<const Item>)>;
  // The queue holds four full batches, 1024 entries for a `max` of 256, so submitters can line up
  // the next batches while a flush is running.
  CoalescingLoop(Flush flush, std::size_t max, task_kit::Duration delay)
      : pair_(task_kit::bounded_queue<Entry>(4 * max)) {
    thread_ = *task_kit::Thread::spawn({"batcher"}, [this, flush = std::move(flush), max, delay] {
      auto& rx = pair_.rx;
      // Blocks without a deadline while idle. An empty result means the queue has closed, which is
      // the loop's only way out.
      while (auto first = rx.recv()) {
        std::vector<Entry> batch;
        batch.push_back(std::move(*first));
        // The deadline is set once per batch and later items don't extend it: with a 5 ms delay,
        // an item arriving after 4 ms leaves 1 ms for others to join.
        const auto closes = task_kit::Deadline::after(delay);
        while (batch.size() < max) {
          auto next = rx.recv(closes);
          // Nothing more came before the deadline, or the queue closed. Either way the entries
          // already collected are still flushed, and the outer `recv` then decides whether to go
          // on.
          if (!next) break;
          batch.push_back(std::move(*next));
        }
        // The flush takes a contiguous span of items, so they are copied out of the entries, which
        // keep the reply senders.
        std::vector<Item> items;
        for (auto& e : batch) items.push_back(e.item);
        auto replies = flush(items);
        // Replies are matched to submitters by position, so the flush must return one reply per
        // item in the order of its input.
        for (std::size_t i = 0; i < batch.size(); ++i) {
          (void)batch[i].reply.send(std::move(replies[i]));
        }
      }
    });
  }
  ~CoalescingLoop() {
    // Overwriting the sender closes the queue and lets the thread leave its loop. This has to come
    // before the join, which would otherwise wait forever.
    pair_.tx = task_kit::Sender<Entry>{};
    thread_.join();
  }
  // Blocks the caller until its batch has been flushed, so one thread has at most one item in the
  // loop. A lone submitter therefore gets batches of one, each held open for the full delay.
  Reply submit(Item item) {
    auto [tx, rx] = task_kit::oneshot<Reply>();
    (void)pair_.tx.send(Entry{std::move(item), std::move(tx)});
    return *rx.recv();
  }

 private:
  struct Entry {
    Item item;
    task_kit::OneshotSender<Reply> reply;
  };
  // Must stay declared ahead of `thread_`: the constructor starts a thread that reads this queue
  // at once.
  task_kit::QueuePair<Entry> pair_;
  task_kit::Thread thread_;
};

// `before` selects the labels to report and supplies their starting counts. A label that rose from
// 100 to 108 over 2048 items is reported as 8 / 2048, about 0.004 per call.
void report_statements(benchmark::State& state, const std::map<std::string, std::uint64_t>& before,
                       double items) {
  for (const auto& [label, count] : before) {
    state.counters[label + "/call"] = static_cast<double>(statements(label) - count) / items;
  }
}

std::map<std::string, std::uint64_t> statement_counts(std::initializer_list<std::string> labels) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& l : labels) out[l] = statements(l);
  return out;
}

void BM_RecordRequests(benchmark::State& state) {
  if (!pool()) {
    state.SkipWithError("set TRELVON_BENCH_PG_URL");
    return;
  }
  const auto in_flight = static_cast<std::size_t>(state.range(0));
  // Keeps the work per iteration at 2048 requests for the registered arguments: 1 VM records 2048,
  // 16 record 128 each and 256 record 8 each. The minimum of 4 would take over above 512 VMs.
  const std::size_t per_vm = std::max<std::size_t>(4, 2048 / in_flight);
  backend_postgres::PostgresBackend backend(*pool());
  using namespace action_effect_reconciler;
  const auto node = ids::NodeId::new_uuid_v4();
  auto flush = std::make_shared<request_batcher::Flush>(backend, request_batcher::Settings{node});
  CoalescingLoop<backend_postgres::ActionCallRequestRecord, request_batcher::Reply> loop(
      [flush](std::span<const backend_postgres::ActionCallRequestRecord> r) { return (*flush)(r); },
      256, 5ms);
  // Read after the setup and right before the loop, so statements of the migrations or of earlier
  // benchmarks don't count.
  const auto before =
      statement_counts({"insert:action_call_requests", "select:action_call_requests_divergence"});
  std::size_t recorded = 0;
  for (auto _ : state) {
    std::atomic<std::size_t> ok = 0;
    task_kit::JoinSet<void> set;
    for (std::size_t v = 0; v < in_flight; ++v) {
      (void)set.spawn({"vm"}, [&] {
        // A new id per thread and iteration, together with the rising `p`, makes each request a
        // new one rather than a repeat.
        const auto vm = InstanceId::new_uuid_v4();
        for (std::size_t p = 0; p < per_vm; ++p) {
          auto r = loop.submit({vm, p, p, backend_postgres::Bytes(64, 0x90)});
          if (r) ++ok;
        }
      });
    }
    // Waits for all VM threads. They hold references to `ok` and `loop`, so the count is final,
    // and `ok` may go out of scope, only after this.
    while (set.join_next()) {
    }
    recorded += ok.load();
    // Emptying the table is kept out of the timing; it stops rows from piling up from one
    // iteration to the next.
    state.PauseTiming();
    (void)exec("DELETE FROM action_call_requests");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(recorded));
  report_statements(state, before, static_cast<double>(recorded));
}

// A completion travels from the VM thread through the `done` queue and the provider to the writer,
// then through the database to the poller, which settles it in the registry. The VM's
// acknowledgement goes through the ack queue to the acker. The queues and threads are rebuilt and
// torn down inside each timed iteration.
void BM_SettleCompletions(benchmark::State& state) {
  if (!pool()) {
    state.SkipWithError("set TRELVON_BENCH_PG_URL");
    return;
  }
  using namespace action_completions_reconciler;
  using writer::Completion;
  const auto in_flight = static_cast<std::size_t>(state.range(0));
  // Keeps an iteration at 1024 settlements for the registered arguments: 1024 rounds for 1 VM, 64
  // for 16 and 4 for 256.
  const std::uint64_t rounds = std::max<std::size_t>(4, 1024 / in_flight);
  backend_postgres::PostgresBackend backend(*pool());
  vm_codec_msgpack::MsgPackCodec codec;
  const auto before =
      statement_counts({"insert:action_call_completions", "select:action_call_completions_poll",
                        "delete:action_call_completions_ack"});
  std::size_t settled = 0;
  for (auto _ : state) {
    auto [ack_tx, ack_rx] = task_kit::unbounded_queue<CompletionKey>();
    auto reg = promise_settlement_demand_registry::state<BufferedCompletion, CompletionKey>(ack_tx);
    // The registry was given the sender above; dropping the local one keeps this scope from
    // holding the ack queue open, which would leave the acker waiting at shutdown.
    ack_tx = task_kit::Sender<CompletionKey>{};
    auto [done_tx, done_rx] = task_kit::unbounded_queue<Completion>();
    struct Provider {
      struct Error {
        std::string message() const { return ""; }
        std::vector<std::string> causes() const { return {}; }
        std::string debug() const { return ""; }
      };
      using WaitError = action_runtime_core::WaitForCompletionsError<Error>;
      task_kit::Receiver<Completion> rx;
      action_runtime_core::CompletionsBatch<writer::Metadata, vm_value::ReadyValue,
                                            action_runtime_core::ActionCallLossError, Error>
      wait_for_completions(const task_kit::CancellationToken&) {
        // Blocks for one completion, then takes whatever else is already queued without waiting.
        // If three more are there, the batch has four; a lone completion is passed on at once.
        auto first = rx.recv();
        // The queue is closed and drained. Reporting the end here is what lets the writer stop.
        if (!first) return tl::unexpected(WaitError{WaitError::Ended{}});
        std::vector<Completion> out{std::move(*first)};
        while (auto more = rx.try_recv()) out.push_back(std::move(*more));
        return out;
      }
    } provider{std::move(done_rx)};
    auto poller =
        *task_kit::Thread::spawn({"poller"}, [&, driver = std::move(reg.driver)]() mutable {
          (void)poller::run(std::move(driver), backend, codec);
        });
    // The token passed to the acker is a temporary that nobody cancels, so its end depends on the
    // ack queue closing.
    auto acker_thread = *task_kit::Thread::spawn({"acker"}, [&, rx = std::move(ack_rx)]() mutable {
      acker::run(rx, backend, task_kit::CancellationToken{}, 1s);
    });
    auto writer_thread = *task_kit::Thread::spawn(
        {"writer"}, [&] { (void)writer::run(provider, backend, codec, writer::Options{}); });
    std::atomic<std::size_t> ok = 0;
    {
      task_kit::JoinSet<void> set;
      for (std::size_t v = 0; v < in_flight; ++v) {
        (void)set.spawn({"vm"}, [&, tx = done_tx, registrar = reg.registrar] {
          const auto vm = InstanceId::new_uuid_v4();
          // The subscription exists before the VM sends its first completion.
          auto handle = registrar.subscribe(vm);
          // Ids run from 1 and don't repeat within a VM. Each round waits for its own settlement
          // before the next is sent, so `in_flight` VMs have at most that many completions under
          // way.
          for (std::uint64_t p = 1; p <= rounds; ++p) {
            (void)tx.try_send(
                Completion{writer::Metadata{vm, {p, p}},
                           action_runtime_core::ActionCallOutcome<vm_value::ReadyValue>{
                               vm_value::ReadyValue::from_int(1)}});
            const std::vector<std::uint64_t> ids{p};
            auto got = handle.wait(ids, task_kit::CancellationToken{});
            // A failed wait ends this VM early; only the rounds it finished count as settled.
            if (!got) return;
            for (auto& c : *got) handle.ack(c.promise_state_id).acknowledge_promise_settlement();
            ++ok;
          }
        });
      }
      // From here on only the VM threads hold senders, so the queue closes when the last of them
      // returns. Keeping this one would leave the writer waiting and its join would not return.
      done_tx = task_kit::Sender<Completion>{};
      while (set.join_next()) {
      }
    }
    { auto registrar = std::move(reg.registrar); }
    // The completion senders and the registrar copies are gone by now, so the three threads can
    // run out. They use locals by reference and must be joined before the iteration's scope ends.
    writer_thread.join();
    poller.join();
    acker_thread.join();
    settled += ok.load();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(settled));
  report_statements(state, before, static_cast<double>(settled));
}

// Real time is needed because the work happens on other threads while this one waits. Three
// iterations are enough to fix, as each already records 2048 requests.
BENCHMARK(BM_RecordRequests)
    ->Arg(1)
    ->Arg(16)
    ->Arg(256)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_SettleCompletions)
    ->Arg(1)
    ->Arg(16)
    ->Arg(256)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
