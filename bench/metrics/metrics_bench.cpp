// The hot-path cost of recording through the node's process-wide recorder (the fan-out of the
// sampler and Prometheus), beside a plain relaxed atomic add, and the cost of rendering the
// Prometheus exposition.
//
//   build/release/bench/metrics/trelvon_bench_metrics --benchmark_min_time=0.5
#include <trelvon/metrics/metrics.hpp>
#include <trelvon/metrics_bringup/register.hpp>
#include <trelvon/prometheus_exporter_bringup/recorder.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace {

using namespace trelvon;

const metrics_bringup::Registered& installed() {
  static const auto r = [] {
    auto registered = metrics_bringup::register_recorder();
    if (!registered) std::abort();
    return std::move(*registered);
  }();
  return r;
}

std::atomic<std::uint64_t> plain{0};

void BM_PlainRelaxedAtomicAdd(benchmark::State& state) {
  for (auto _ : state) plain.fetch_add(1, std::memory_order_relaxed);
}
BENCHMARK(BM_PlainRelaxedAtomicAdd)->ThreadRange(1, 4);

// A counter only Prometheus keeps: one handle, one atomic add behind one virtual call.
void BM_CounterIncrement(benchmark::State& state) {
  installed();
  const auto c = metrics::counter("trelvon_postgres_queries_total", {{"label", "bench"}});
  for (auto _ : state) c.increment(1);
}
BENCHMARK(BM_CounterIncrement)->ThreadRange(1, 4);

// A counter both recorders keep: the fan-out forwards to two cells.
void BM_CounterIncrementSampledToo(benchmark::State& state) {
  installed();
  const auto c = metrics::counter("trelvon_worker_process_pool_actions_acquired_total");
  for (auto _ : state) c.increment(1);
}
BENCHMARK(BM_CounterIncrementSampledToo)->ThreadRange(1, 4);

// A "_seconds" histogram with its 19 buckets.
void BM_HistogramObserve(benchmark::State& state) {
  installed();
  const auto h = metrics::histogram("trelvon_postgres_query_seconds",
                                    {{"fn_name", "bench"}, {"label", "bench"}});
  double v = 0.0001;
  for (auto _ : state) {
    h.record(v);
    v = v < 100 ? v * 1.7 : 0.0001;
  }
}
BENCHMARK(BM_HistogramObserve)->ThreadRange(1, 4);

// A histogram both recorders keep (sampler buckets and Prometheus buckets).
void BM_HistogramObserveSampledToo(benchmark::State& state) {
  installed();
  const auto h =
      metrics::histogram("trelvon_worker_remote_execute_remote_request_worker_wait_seconds");
  for (auto _ : state) h.record(0.002);
}
BENCHMARK(BM_HistogramObserveSampledToo)->ThreadRange(1, 4);

// A histogram exported as a summary (log buckets in the current window slot).
void BM_SummaryObserve(benchmark::State& state) {
  installed();
  const auto h = metrics::histogram("trelvon_postgres_queries_batch_size", {{"label", "bench"}});
  double v = 1;
  for (auto _ : state) {
    h.record(v);
    v = v < 4096 ? v + 1 : 1;
  }
}
BENCHMARK(BM_SummaryObserve)->ThreadRange(1, 4);

// Looking a handle up on every use, as some components do.
void BM_CounterLookupAndIncrement(benchmark::State& state) {
  installed();
  for (auto _ : state) {
    metrics::counter("trelvon_postgres_queries_total", {{"label", "bench"}}).increment(1);
  }
}
BENCHMARK(BM_CounterLookupAndIncrement)->ThreadRange(1, 4);

// Rendering 1,000 series of a separate registry: counters and gauges (one line each), or
// "_seconds" histograms (22 lines each).
void BM_Render1000Series(benchmark::State& state) {
  const bool histograms = state.range(0) != 0;
  auto built = prometheus_exporter_bringup::build();
  if (!built) std::abort();
  auto& r = *built->recorder;
  for (int i = 0; i < 1000; ++i) {
    const std::string family = fmt::format("trelvon_bench_family_{}", i % 20);
    metrics::Key key{family + (histograms ? "_seconds" : ""),
                     {{"label", fmt::format("insert:table_{}", i)}, {"node", "a\"b"}}};
    if (histograms) {
      metrics::Histogram{r.register_histogram(key)}.record(0.001 * i);
    } else if (i % 2 == 0) {
      metrics::Counter{r.register_counter(key)}.increment(static_cast<std::uint64_t>(i));
    } else {
      key.name += "_gauge";
      metrics::Gauge{r.register_gauge(key)}.set(i * 0.5);
    }
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = built->handle.render();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Render1000Series)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
