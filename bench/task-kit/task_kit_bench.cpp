// Hand-off costs of the task kit between threads:
// - queue: items per second from N producer threads to one consumer, by capacity;
// - one-shot: request/reply round trips through a bounded request queue and a one-shot reply.
#include <trelvon/task_kit/oneshot.hpp>
#include <trelvon/task_kit/queue.hpp>
#include <trelvon/task_kit/select.hpp>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace trelvon::task_kit;

void BM_QueueHandoff(benchmark::State& state) {
  const auto capacity = static_cast<std::size_t>(state.range(0));
  const auto producers = static_cast<int>(state.range(1));
  const std::int64_t total = state.max_iterations;
  auto [tx, rx] =
      capacity == 0 ? unbounded_queue<std::int64_t>() : bounded_queue<std::int64_t>(capacity);
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    const std::int64_t share = total / producers + (p < total % producers ? 1 : 0);
    threads.emplace_back([share, tx = tx] {
      for (std::int64_t i = 0; i < share; ++i) (void)tx.send(i);
    });
  }
  { auto mine = std::move(tx); }
  std::int64_t sum = 0;
  for (auto _ : state) sum += rx.recv().value();
  benchmark::DoNotOptimize(sum);
  for (auto& t : threads) t.join();
  state.SetItemsProcessed(state.iterations());
}
// capacity (0 = unbounded), producer threads
BENCHMARK(BM_QueueHandoff)
    ->Args({1, 1})
    ->Args({64, 1})
    ->Args({1024, 1})
    ->Args({0, 1})
    ->Args({64, 4})
    ->Args({1024, 4})
    ->UseRealTime();

void BM_SelectHandoff(benchmark::State& state) {
  // One producer on the second of two queues; the consumer selects over both and a token.
  const std::int64_t total = state.max_iterations;
  auto [idle_tx, idle_rx] = bounded_queue<std::int64_t>(64);
  auto [tx, rx] = bounded_queue<std::int64_t>(64);
  CancellationToken stop;
  std::thread producer([total, tx = std::move(tx)] {
    for (std::int64_t i = 0; i < total; ++i) (void)tx.send(i);
  });
  std::int64_t sum = 0;
  for (auto _ : state) {
    (void)select(Bias::random, Deadline::never(), on_cancelled(stop, [] {}),
                 on_recv(idle_rx, [&](auto v) { sum += v.value_or(0); }),
                 on_recv(rx, [&](auto v) { sum += v.value_or(0); }));
  }
  benchmark::DoNotOptimize(sum);
  producer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SelectHandoff)->UseRealTime();

struct Request {
  std::int64_t n;
  OneshotSender<std::int64_t> reply;
};

void BM_OneshotRoundTrip(benchmark::State& state) {
  auto [tx, rx] = bounded_queue<Request>(static_cast<std::size_t>(state.range(0)));
  std::thread server([rx = std::move(rx)]() mutable {
    while (auto r = rx.recv()) (void)r->reply.send(r->n + 1);
  });
  CancellationToken stop;
  std::int64_t i = 0;
  for (auto _ : state) {
    auto [reply_tx, reply_rx] = oneshot<std::int64_t>();
    (void)tx.send(Request{i, std::move(reply_tx)}, stop);
    i = reply_rx.recv(stop).value();
  }
  { auto closing = std::move(tx); }
  server.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OneshotRoundTrip)->Arg(1024)->UseRealTime();

// Baseline for the round trip: the same request/reply over a plain mutex + condition variable
// pair per direction, without tokens, deadlines or closing.
template <typename T>
class PlainQueue {
 public:
  void push(T v) {
    {
      std::lock_guard lock(m_);
      q_.push_back(std::move(v));
    }
    cv_.notify_one();
  }
  T pop() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return !q_.empty(); });
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> q_;
};

void BM_PlainRoundTripBaseline(benchmark::State& state) {
  PlainQueue<std::int64_t> requests;
  PlainQueue<std::int64_t> replies;
  std::thread server([&] {
    for (;;) {
      const std::int64_t n = requests.pop();
      if (n < 0) return;
      replies.push(n + 1);
    }
  });
  std::int64_t i = 0;
  for (auto _ : state) {
    requests.push(i);
    i = replies.pop();
  }
  requests.push(-1);
  server.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainRoundTripBaseline)->UseRealTime();

}  // namespace
