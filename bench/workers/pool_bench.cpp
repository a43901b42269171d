// Worker pool benchmark: actions per second through the pool with a no-op Python action, for
// 1, 4 and 8 workers times 1 and 16 actions per worker, and the dispatch-to-result latency at
// low load (one action at a time), and the CPU time the worker processes spend per action (user
// plus system, over the timed part of the run); then, in the same run, the plain grpcio echo stream
// of echo_baseline.py with the same number of messages in flight, so that the figures show what the
// pool adds over a bare Python gRPC stream.
//
//   build/release/bench/workers/trelvon_bench_workers [actions per configuration]
#include <trelvon/log/log.hpp>
#include <trelvon/managed_spawner_test_support/thread_spawner.hpp>
#include <trelvon/worker_python/worker_command.hpp>
#include <trelvon/worker_remote_bridge_bringup/bringup.hpp>
#include <trelvon/worker_remote_pool/pool_loop.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace trelvon;
using Clock = std::chrono::steady_clock;

namespace {

using managed_spawner_test_support::ThreadSpawner;

messages::ActionDispatch noop(std::uint64_t n) {
  messages::ActionDispatch d;
  d.set_module_name("bench_actions");
  d.set_action_name("noop");
  std::string meta(32, '\0');
  for (int i = 0; i < 8; ++i) meta[31 - i] = static_cast<char>(n >> (8 * i));
  d.set_metadata(meta);
  return d;
}

std::uint64_t number_of(const worker_core::ActionExecutionReport& r) {
  std::uint64_t n = 0;
  for (int i = 24; i < 32; ++i) n = (n << 8) | static_cast<unsigned char>(r.metadata()[i]);
  return n;
}

struct Figures {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  double worker_cpu_us = 0;  // per action
  std::size_t lost = 0;
};

// User plus system CPU seconds of this process's children (the workers), from /proc.
double children_cpu_seconds() {
  const auto self = ::getpid();
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!in || !std::getline(in, line)) continue;
    // The fields after the command name, which may itself hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid != self) continue;
    std::string skip;
    for (int field = 5; field < 14; ++field) rest >> skip;
    unsigned long long utime = 0, stime = 0;
    rest >> utime >> stime;
    total += static_cast<double>(utime + stime) / ticks;
  }
  return total;
}

// Runs `total` no-op actions with up to `window` in flight.
Figures drive(std::uint64_t workers, std::uint64_t concurrency, std::size_t total,
              std::size_t window) {
  ThreadSpawner spawner;
  task_kit::CancellationToken stop;
  auto bridge = worker_remote_bridge_bringup::start("127.0.0.1:0", spawner, stop);
  ::setenv("TRELVON_CONCURRENT_PER_WORKER", std::to_string(concurrency).c_str(), 1);
  auto prepared = worker_python::prepare(
      worker_python::Config{worker_python::Runner{TRELVON_WORKER_PROGRAM, {}},
                            {"bench_actions"},
                            {TRELVON_PYTHON_DIR, TRELVON_PROTO_PYTHON_DIR, BENCH_DIR}});
  auto spec =
      std::make_shared<worker_python::Spec>(std::move(*prepared).into_binder(), bridge->address);
  auto pool = worker_process_pool::Pool::create({.count = workers, .concurrency = concurrency},
                                                spec, bridge->registry, stop);
  if (!pool) {
    std::fprintf(stderr, "pool: %s\n", pool.error().message().c_str());
    std::exit(1);
  }
  auto running = worker_remote_pool::run(*pool, stop);
  std::thread loop([&] { (void)running.loop(); });

  std::map<std::uint64_t, Clock::time_point> sent;
  std::vector<double> latencies;
  Figures f;
  auto warm = std::min<std::size_t>(total / 10, 200);
  std::uint64_t next = 1;
  std::size_t done = 0;
  Clock::time_point start;
  double cpu_start = 0;
  task_kit::CancellationToken never;
  while (done < total + warm) {
    while (sent.size() < window && next <= total + warm) {
      sent[next] = Clock::now();
      if (!running.requests->queue(noop(next))) break;
      ++next;
    }
    auto batch = running.completions->poll_complete(never);
    if (!batch) break;
    const auto now = Clock::now();
    for (auto& r : *batch) {
      const auto n = number_of(r);
      if (std::holds_alternative<worker_core::ActionExecutionReport::Lost>(r.kind)) ++f.lost;
      if (n > warm)
        latencies.push_back(std::chrono::duration<double, std::micro>(now - sent[n]).count());
      sent.erase(n);
      if (++done == warm) {
        start = Clock::now();
        cpu_start = children_cpu_seconds();
      }
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  f.per_second = static_cast<double>(total) / elapsed;
  f.worker_cpu_us = (children_cpu_seconds() - cpu_start) * 1e6 / static_cast<double>(total);
  std::sort(latencies.begin(), latencies.end());
  f.p50_us = latencies[latencies.size() / 2];
  f.p99_us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  stop.cancel();
  loop.join();
  return f;
}

std::string baseline(std::size_t window, std::size_t messages) {
  const std::string command =
      fmt::format("PYTHONPATH={} /usr/bin/python3 {}/echo_baseline.py --window {} --messages {}",
                  TRELVON_PROTO_PYTHON_DIR, BENCH_DIR, window, messages);
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t total = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
  log::set_filter_for_testing(*log::Filter::parse("warn"), false);
  std::printf("%-26s %12s %10s %10s %12s %6s   %s\n", "pool (workers x per worker)", "actions/s",
              "p50 us", "p99 us", "worker cpu us", "lost", "grpcio echo, same window");
  for (std::uint64_t workers : {1, 4, 8}) {
    for (std::uint64_t concurrency : {1, 16}) {
      const std::size_t window = workers * concurrency;
      auto f = drive(workers, concurrency, total, window);
      std::printf("%-26s %12.0f %10.0f %10.0f %12.1f %6zu   %s\n",
                  fmt::format("{} x {} (window {})", workers, concurrency, window).c_str(),
                  f.per_second, f.p50_us, f.p99_us, f.worker_cpu_us, f.lost,
                  baseline(window, total).c_str());
      std::fflush(stdout);
    }
  }
  auto low = drive(1, 1, std::max<std::size_t>(total / 5, 500), 1);
  std::printf("low load, one at a time: p50 %.0f us, p99 %.0f us, worker cpu %.1f us   %s\n",
              low.p50_us, low.p99_us, low.worker_cpu_us,
              baseline(1, std::max<std::size_t>(total / 5, 500)).c_str());
  return 0;
}
