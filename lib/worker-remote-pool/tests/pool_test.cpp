// The worker pool with real trelvon-worker processes over the real worker bridge.
#include <trelvon/proto/python_value.pb.h>
#include <trelvon/log/log.hpp>
#include <trelvon/managed_spawner_test_support/thread_spawner.hpp>
#include <trelvon/worker_python/worker_command.hpp>
#include <trelvon/worker_remote_bridge_bringup/bringup.hpp>
#include <trelvon/worker_remote_pool/pool_loop.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace trelvon::worker_remote_pool {
namespace {

namespace fs = std::filesystem;
namespace pv = trelvon::python_value;
using namespace std::chrono_literals;
using worker_process_pool::Pool;
using worker_process_pool::PoolOptions;

// Runs each task on a thread of its own, joined at the end.
using managed_spawner_test_support::ThreadSpawner;

// Waits for log lines: lets a test wait on an event the pool only logs.
class LogWatch {
 public:
  LogWatch() {
    log::set_filter_for_testing(*log::Filter::parse("info,trelvon_worker_process_pool=debug,"
                                                    "trelvon_worker_process=debug"),
                                false);
    log::set_sink_for_testing([this](std::string_view line) {
      {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
      }
      changed_.notify_all();
    });
  }
  ~LogWatch() {
    log::set_sink_for_testing(nullptr);
    log::set_filter_for_testing(log::Filter{}, false);
  }
  int count(std::string_view needle) {
    std::lock_guard lock(mutex_);
    return count_locked(needle);
  }
  bool wait_for(std::string_view needle, int n = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return count_locked(needle) >= n; });
  }

 private:
  int count_locked(std::string_view needle) {
    int n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

pv::Value string_value(const std::string& s) {
  pv::Value v;
  v.mutable_primitive_value()->set_string_value(s);
  return v;
}

pv::Value double_value(double d) {
  pv::Value v;
  v.mutable_primitive_value()->set_double_value(d);
  return v;
}

Dispatch make_dispatch(const std::string& action,
                       std::vector<std::pair<std::string, pv::Value>> args,
                       const std::string& metadata) {
  Dispatch d;
  d.set_module_name("pool_test_actions");
  d.set_action_name(action);
  d.set_metadata(metadata);
  pv::ActionArguments a;
  for (auto& [k, v] : args) {
    auto* arg = a.add_arguments();
    arg->set_key(k);
    *arg->mutable_value() = v;
  }
  d.set_arguments(a.SerializeAsString());
  return d;
}

pv::ActionOutcome outcome_of(const ActionExecutionReport& r) {
  pv::ActionOutcome o;
  auto* completed = std::get_if<ActionExecutionReport::Completed>(&r.kind);
  EXPECT_NE(completed, nullptr) << "lost: " << r.metadata();
  if (completed) {
    EXPECT_TRUE(o.ParseFromString(completed->payload));
  }
  return o;
}

bool process_gone_within(int pid, int timeout_ms) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;  // already reaped
  pollfd p{fd, POLLIN, 0};
  const bool gone = ::poll(&p, 1, timeout_ms) == 1;
  ::close(fd);
  return gone;
}

// Whether the process is reaped (its /proc entry gone) within `limit`.
bool reaped_within(int pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (fs::exists("/proc/" + std::to_string(pid))) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A FIFO the test keeps open at both ends, so that the actions' opens never block and a
// reader never sees the end of the stream: `hold` actions report on one and wait on another.
struct Fifo {
  fs::path path;
  int fd = -1;
  explicit Fifo(const fs::path& p) : path(p) {
    fs::remove(path);
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
  }
  ~Fifo() {
    ::close(fd);
    fs::remove(path);
  }
  // Reads one line (an action reports its start).
  std::string read_line() {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Releases `n` waiting actions.
  void release(int n) {
    for (int i = 0; i < n; ++i) EXPECT_EQ(::write(fd, "x\n", 2), 2);
  }
};

// A node's worker side: bridge, pool and pool loop, with real workers.
struct Node {
  ThreadSpawner spawner;
  task_kit::CancellationToken stop;
  // The pool's own stop, as the node's stop is (the loop drains on until `stop`).
  task_kit::CancellationToken pool_stop = stop.child();
  std::shared_ptr<Pool> pool;
  std::shared_ptr<Requests> requests;
  std::shared_ptr<Completions> completions;
  std::thread loop_thread;
  std::optional<LoopResult> loop_result;
  task_kit::Sender<Dispatch> raw_dispatch;  // the small queue's sender, for blocking sends

  // `before_loop` runs on the pool before its loop starts.
  // `wrap_spec` may put another spec around the real worker's.
  using WrapSpec = std::function<std::shared_ptr<const worker_process::Spec>(
      std::shared_ptr<const worker_process::Spec>)>;
  explicit Node(PoolOptions options, std::vector<std::pair<std::string, std::string>> env = {},
                std::optional<std::pair<std::size_t, LoopOptions>> small_queue = std::nullopt,
                const std::function<void(Pool&)>& before_loop = nullptr,
                const WrapSpec& wrap_spec = nullptr) {
    for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ::setenv("TRELVON_CONCURRENT_PER_WORKER", std::to_string(options.concurrency).c_str(), 1);
    ::setenv("TRELVON_DATABASE_URL", "postgresql://node:secret@127.0.0.1/engine", 1);
    ::unsetenv("PYTHONPATH");
    auto bridge = worker_remote_bridge_bringup::start("127.0.0.1:0", spawner, stop);
    EXPECT_TRUE(bridge);
    auto prepared = worker_python::prepare(
        worker_python::Config{worker_python::Runner{TRELVON_WORKER_PROGRAM, {}},
                              {"pool_test_actions"},
                              {TRELVON_PYTHON_DIR, TRELVON_PROTO_PYTHON_DIR, TEST_ACTIONS_DIR}});
    for (auto& [k, v] : env) ::unsetenv(k.c_str());
    EXPECT_TRUE(prepared);
    std::shared_ptr<const worker_process::Spec> spec =
        std::make_shared<worker_python::Spec>(std::move(*prepared).into_binder(), bridge->address);
    if (wrap_spec) spec = wrap_spec(std::move(spec));
    auto created = Pool::create(options, spec, bridge->registry, pool_stop);
    EXPECT_TRUE(created) << (created ? "" : created.error().message());
    pool = *created;
    if (before_loop) before_loop(*pool);
    if (small_queue) {
      // The loop over a dispatch queue of the given capacity.
      auto [dispatch_tx, dispatch_rx] = task_kit::bounded_queue<Dispatch>(small_queue->first);
      auto [report_tx, report_rx] = task_kit::bounded_queue<ActionExecutionReport>(1024);
      raw_dispatch = dispatch_tx;
      requests = std::make_shared<Requests>(std::move(dispatch_tx));
      completions = std::make_shared<Completions>(std::move(report_rx));
      loop_thread = std::thread([this, rx = std::move(dispatch_rx), tx = std::move(report_tx),
                                 options = small_queue->second]() mutable {
        loop_result = pool_loop(pool, std::move(rx), std::move(tx), stop, options);
      });
      return;
    }
    auto running = run(pool, stop);
    requests = running.requests;
    completions = running.completions;
    loop_thread = std::thread([this, loop = std::move(running.loop)] { loop_result = loop(); });
  }
  ~Node() { shutdown(); }
  void shutdown() {
    stop.cancel();
    if (loop_thread.joinable()) loop_thread.join();
    spawner.join();
  }

  void send(Dispatch d) { ASSERT_TRUE(requests->queue(std::move(d))); }
  // The next `n` reports, by metadata.
  std::map<std::string, ActionExecutionReport> collect(std::size_t n) {
    std::map<std::string, ActionExecutionReport> out;
    for (auto& r : collect_in_order(n)) out.emplace(r.metadata(), std::move(r));
    return out;
  }
  // The next `n` reports in arrival order.
  std::vector<ActionExecutionReport> collect_in_order(std::size_t n) {
    std::vector<ActionExecutionReport> out;
    task_kit::CancellationToken timeout;
    auto timer = std::thread([&] {
      if (!timeout.wait(task_kit::Deadline::after(60s))) timeout.cancel();
    });
    while (out.size() < n) {
      auto batch = completions->poll_complete(timeout);
      if (!batch) break;
      for (auto& r : *batch) out.push_back(std::move(r));
    }
    timeout.cancel();
    timer.join();
    EXPECT_EQ(out.size(), n);
    return out;
  }
  ActionExecutionReport call(Dispatch d) {
    const std::string meta = d.metadata();
    send(std::move(d));
    auto got = collect(1);
    return got.count(meta) ? got.at(meta) : ActionExecutionReport{};
  }
  std::int64_t pid_of_next() {
    return outcome_of(call(make_dispatch("pid", {}, "pid-" + std::to_string(++seq))))
        .value()
        .primitive_value()
        .int_value();
  }
  int seq = 0;
};

TEST(WorkerPool, ActionsRunWithTheirOutcomesAndTheDispatchsOwnMetadata) {
  Node node({.count = 2, .concurrency = 2});
  node.send(make_dispatch("echo", {{"value", string_value("hi")}}, "m-echo"));
  node.send(make_dispatch("async_echo", {{"value", string_value("async")}}, "m-async"));
  node.send(make_dispatch("fail", {{"message", string_value("boom")}}, "m-fail"));
  node.send(make_dispatch("no_such_action", {}, "m-missing"));
  auto bad_args = make_dispatch("echo", {}, "m-bad-args");
  bad_args.set_arguments(std::string("\x0a\x05\x0a", 3));
  node.send(bad_args);
  node.send(make_dispatch("env", {{"name", string_value("TRELVON_DATABASE_URL")}}, "m-db-url"));
  node.send(make_dispatch("env", {{"name", string_value("PYTHONPATH")}}, "m-pythonpath"));
  auto reports = node.collect(7);

  EXPECT_EQ(outcome_of(reports["m-echo"]).value().primitive_value().string_value(), "hi");
  EXPECT_EQ(outcome_of(reports["m-async"]).value().primitive_value().string_value(), "async");
  struct Case {
    std::string metadata;
    std::string type_id;
    std::string message_part;
  };
  const Case failures[] = {
      {"m-fail", "ValueError", "boom"},
      {"m-missing", "ActionNotFoundError", "pool_test_actions.no_such_action"},
      {"m-bad-args", "ActionArgumentsError", "unable to decode the action's arguments"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.metadata);
    auto o = outcome_of(reports[c.metadata]);
    ASSERT_TRUE(o.has_exception());
    EXPECT_EQ(o.exception().type_id(), c.type_id);
    EXPECT_NE(o.exception().details().primitive_value().string_value().find(c.message_part),
              std::string::npos)
        << o.exception().details().primitive_value().string_value();
  }
  EXPECT_TRUE(outcome_of(reports["m-db-url"]).value().primitive_value().has_null_value())
      << "database credentials reached the worker";
  EXPECT_NE(outcome_of(reports["m-pythonpath"]).value().primitive_value().string_value(), "");
}

TEST(WorkerPool, SlotsPerWorkerRunConcurrentlyAndAWaitingDispatchTakesTheNextFreeSlot) {
  const fs::path dir = fs::temp_directory_path() / ("pool-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Fifo started(dir / "started");
  Fifo release(dir / "release");
  Node node({.count = 1, .concurrency = 3});
  auto hold = [&](const std::string& meta) {
    return make_dispatch(
        "hold", {{"started", string_value(started.path)}, {"release", string_value(release.path)}},
        meta);
  };
  for (int i = 0; i < 4; ++i) node.send(hold("h" + std::to_string(i)));
  // Three start at once on the one worker; the fourth waits for a slot.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(started.read_line().empty());
  EXPECT_EQ(node.pool->in_flight(0), 3u);
  release.release(1);  // one finishes: the waiting dispatch takes its slot
  EXPECT_FALSE(started.read_line().empty());
  release.release(3);
  auto reports = node.collect(4);
  for (auto& [meta, r] : reports) {
    SCOPED_TRACE(meta);
    EXPECT_TRUE(outcome_of(r).has_value());
  }
  fs::remove_all(dir);
}

TEST(WorkerPool, AStopWhileActionsRunSaysOnceWhatTheLoopWaitsFor) {
  LogWatch logs;
  const fs::path dir = fs::temp_directory_path() / ("pool-notice-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Fifo started(dir / "started");
  Fifo release(dir / "release");
  {
    // Nothing runs at the stop: nothing to say. The stop's event is taken before the next
    // dispatch (events come first), so the call's answer comes after it.
    task_kit::CancellationToken owner_stop;
    Node idle({.count = 1, .concurrency = 2}, {},
              std::pair<std::size_t, LoopOptions>{
                  16, LoopOptions{.stop_notice = LoopOptions::StopNotice{owner_stop, 7s}}});
    owner_stop.cancel();
    (void)idle.pid_of_next();
  }
  EXPECT_EQ(logs.count("waiting up to"), 0);

  task_kit::CancellationToken owner_stop;
  Node node({.count = 1, .concurrency = 2}, {},
            std::pair<std::size_t, LoopOptions>{
                16, LoopOptions{.stop_notice = LoopOptions::StopNotice{owner_stop, 7s}}});
  for (int i = 0; i < 3; ++i) {
    node.send(make_dispatch(
        "hold", {{"started", string_value(started.path)}, {"release", string_value(release.path)}},
        "h" + std::to_string(i)));
  }
  // Two run, the third waits for a slot: the stop waits for all three.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(started.read_line().empty());
  owner_stop.cancel();
  ASSERT_TRUE(
      logs.wait_for("waiting up to 7 s for 3 running actions in_flight=2 waiting_for_a_slot=1"));
  // The loop goes on serving them after it said so.
  release.release(3);
  EXPECT_EQ(node.collect(3).size(), 3u);
  EXPECT_EQ(logs.count("waiting up to"), 1);
  fs::remove_all(dir);
}

TEST(WorkerPool, RecyclingDrainsTheOldWorkerWithoutLosingItsActions) {
  LogWatch logs;
  const fs::path dir = fs::temp_directory_path() / ("pool-recycle-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Fifo started(dir / "started");
  Fifo release(dir / "release");
  Node node({.count = 1, .concurrency = 4, .max_action_lifecycle = 2});
  const int first_pid = static_cast<int>(node.pid_of_next());
  node.send(make_dispatch(
      "hold", {{"started", string_value(started.path)}, {"release", string_value(release.path)}},
      "held"));
  ASSERT_FALSE(started.read_line().empty());
  // "held" is the worker's second and last action: a new worker is swapped in at once, and the
  // next action runs there while "held" runs on the old one.
  ASSERT_TRUE(logs.wait_for("recycled worker"));
  const int second_pid = static_cast<int>(node.pid_of_next());
  EXPECT_NE(second_pid, first_pid);
  EXPECT_FALSE(process_gone_within(first_pid, 0)) << "the old worker was stopped undrained";
  release.release(1);
  auto held = node.collect(1);
  ASSERT_EQ(held.count("held"), 1u);
  EXPECT_EQ(outcome_of(held["held"]).value().primitive_value().int_value(), first_pid);
  // Drained, stopped and reaped (once its process group has had its short wait after SIGTERM):
  // no zombie stays behind.
  ASSERT_TRUE(logs.wait_for("worker shutdown complete"));
  EXPECT_TRUE(reaped_within(first_pid, 10s)) << "zombie left behind";
  // Keep recycling: each process runs two actions, then the next one takes over.
  std::set<std::int64_t> pids{first_pid, second_pid};
  EXPECT_EQ(node.pid_of_next(), second_pid);
  for (int i = 0; i < 2; ++i) {
    const std::int64_t next = node.pid_of_next();
    EXPECT_EQ(pids.count(next), 0u);
    pids.insert(next);
    EXPECT_EQ(node.pid_of_next(), next);
  }
  EXPECT_EQ(pids.size(), 4u);
  fs::remove_all(dir);
}

// A worker's last action runs as long as it takes: the replacement comes in at once, and the
// old worker, drained, is stopped only once that action has answered, well past any fixed drain
// bound (30 s was one).
TEST(WorkerPool, ARecycledWorkersLastActionIsAnsweredHoweverLongItRuns) {
  LogWatch logs;
  const fs::path dir = fs::temp_directory_path() / ("pool-last-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Fifo started(dir / "started");
  Fifo release(dir / "release");
  const std::uint64_t limits[] = {1, 2};
  std::vector<std::unique_ptr<Node>> nodes;
  std::vector<std::int64_t> first_pids;
  for (const std::uint64_t limit : limits) {
    auto& node = *nodes.emplace_back(std::make_unique<Node>(
        PoolOptions{.count = 1, .concurrency = 2, .max_action_lifecycle = limit}));
    // Every action but the last.
    first_pids.push_back(limit > 1 ? node.pid_of_next() : 0);
    node.send(make_dispatch(
        "hold", {{"started", string_value(started.path)}, {"release", string_value(release.path)}},
        "last"));
    ASSERT_FALSE(started.read_line().empty());
  }
  ASSERT_TRUE(logs.wait_for("recycled worker", 2));
  std::this_thread::sleep_for(32s);
  release.release(2);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE("limit " + std::to_string(limits[i]));
    auto reports = nodes[i]->collect(1);
    ASSERT_EQ(reports.count("last"), 1u);
    const auto ran_on = outcome_of(reports["last"]).value().primitive_value().int_value();
    if (first_pids[i] != 0) {
      EXPECT_EQ(ran_on, first_pids[i]);
    }
    // The next action goes to the replacement.
    EXPECT_NE(nodes[i]->pid_of_next(), ran_on);
  }
  EXPECT_EQ(logs.count("they are lost"), 0);
  fs::remove_all(dir);
}

// The first start of a pool's workers goes to the real worker program `real_after` times after
// `stalled` starts of a process that never attaches.
class StallingSpec final : public worker_process::Spec {
 public:
  StallingSpec(std::shared_ptr<const worker_process::Spec> real, std::size_t stalled)
      : real_(std::move(real)), stalled_(stalled) {}
  worker_process::SpawnParams prepare_spawn_params(worker_reservation::Id id) const override {
    if (calls_.fetch_add(1) >= stalled_) return real_->prepare_spawn_params(id);
    worker_process::SpawnParams params{
        {.program = "/bin/sleep", .args = {"1000"}, .env = {"PATH=/usr/bin:/bin"}}};
    params.attach_timeout = 300ms;
    return params;
  }
  std::size_t calls() const { return calls_.load(); }

 private:
  std::shared_ptr<const worker_process::Spec> real_;
  std::size_t stalled_;
  mutable std::atomic<std::size_t> calls_{0};
};

// The real worker program for the first `real` starts, then a program that cannot be started.
class FailingLaterSpec final : public worker_process::Spec {
 public:
  FailingLaterSpec(std::shared_ptr<const worker_process::Spec> real, std::size_t real_starts)
      : real_(std::move(real)), real_starts_(real_starts) {}
  worker_process::SpawnParams prepare_spawn_params(worker_reservation::Id id) const override {
    if (calls_.fetch_add(1) < real_starts_) return real_->prepare_spawn_params(id);
    {
      std::lock_guard lock(mutex_);
      failing_.push_back(std::chrono::steady_clock::now());
    }
    return worker_process::SpawnParams{
        {.program = "/nonexistent/trelvon-worker", .args = {}, .env = {}}};
  }
  // When each failing start began.
  std::vector<std::chrono::steady_clock::time_point> failing_starts() const {
    std::lock_guard lock(mutex_);
    return failing_;
  }

 private:
  std::shared_ptr<const worker_process::Spec> real_;
  std::size_t real_starts_;
  mutable std::atomic<std::size_t> calls_{0};
  mutable std::mutex mutex_;
  mutable std::vector<std::chrono::steady_clock::time_point> failing_;
};

std::shared_ptr<const worker_process::Spec> real_worker_spec(const std::string& bridge_address) {
  ::unsetenv("PYTHONPATH");
  auto prepared = worker_python::prepare(
      worker_python::Config{worker_python::Runner{TRELVON_WORKER_PROGRAM, {}},
                            {"pool_test_actions"},
                            {TRELVON_PYTHON_DIR, TRELVON_PROTO_PYTHON_DIR, TEST_ACTIONS_DIR}});
  EXPECT_TRUE(prepared);
  return std::make_shared<worker_python::Spec>(std::move(*prepared).into_binder(), bridge_address);
}

// The real worker program, but the start of a replacement (every start after the first
// `free_starts`) waits until the test opens the gate: dispatches can be made to wait for it.
class GatedSpec final : public worker_process::Spec {
 public:
  GatedSpec(std::shared_ptr<const worker_process::Spec> real, std::size_t free_starts)
      : real_(std::move(real)), free_starts_(free_starts) {}
  worker_process::SpawnParams prepare_spawn_params(worker_reservation::Id id) const override {
    if (calls_.fetch_add(1) >= free_starts_) {
      reached_.cancel();
      (void)gate_.wait(task_kit::Deadline::after(60s));
    }
    return real_->prepare_spawn_params(id);
  }
  // Waits until a replacement waits at the gate.
  bool wait_reached() const { return reached_.wait(task_kit::Deadline::after(60s)); }
  void open() const { gate_.cancel(); }

 private:
  std::shared_ptr<const worker_process::Spec> real_;
  std::size_t free_starts_;
  mutable std::atomic<std::size_t> calls_{0};
  task_kit::CancellationToken reached_;
  task_kit::CancellationToken gate_;
};

// Dispatches that wait while a replacement starts go to the new worker as soon as it is in,
// whatever the old one still runs: its drain holds up nothing but itself, and the old worker's
// slots are its own (with one slot per worker, the new one would otherwise have none).
TEST(WorkerPool, DispatchesWaitingForAReplacementTakeItWhileTheOldWorkerDrains) {
  LogWatch logs;
  const fs::path dir = fs::temp_directory_path() / ("pool-waiting-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Fifo started(dir / "started");
  Fifo release(dir / "release");
  for (const std::uint64_t concurrency : {1, 2}) {
    SCOPED_TRACE("concurrency " + std::to_string(concurrency));
    std::shared_ptr<const GatedSpec> gated;
    // The loop over a queue of the usual capacity, whose sender shows what the loop has not
    // taken.
    Node node({.count = 1, .concurrency = concurrency, .max_action_lifecycle = 1}, {},
              std::pair<std::size_t, LoopOptions>{dispatch_queue_capacity, LoopOptions{}}, nullptr,
              [&](std::shared_ptr<const worker_process::Spec> real) {
                gated = std::make_shared<GatedSpec>(std::move(real), 1);
                return gated;
              });
    node.send(make_dispatch(
        "hold", {{"started", string_value(started.path)}, {"release", string_value(release.path)}},
        "long"));
    const int old_pid = std::stoi(started.read_line());
    ASSERT_TRUE(gated->wait_reached());
    // The old worker takes nothing more and the new one is not in yet: these wait.
    for (int i = 0; i < 3; ++i) {
      node.send(make_dispatch("pid", {}, "quick-" + std::to_string(i)));
    }
    // The loop has taken all three from the queue: they wait in it for a slot when the gate
    // opens.
    const auto taken_by = std::chrono::steady_clock::now() + 60s;
    while (node.raw_dispatch.len() != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), taken_by) << "the loop took no dispatch";
      std::this_thread::sleep_for(5ms);
    }
    gated->open();
    auto quick = node.collect(3);
    for (auto& [metadata, report] : quick) {
      SCOPED_TRACE(metadata);
      EXPECT_NE(outcome_of(report).value().primitive_value().int_value(), old_pid);
    }
    EXPECT_FALSE(process_gone_within(old_pid, 0)) << "the old worker was stopped undrained";
    release.release(1);
    auto held = node.collect(1);
    ASSERT_EQ(held.count("long"), 1u);
    EXPECT_EQ(outcome_of(held["long"]).value().primitive_value().int_value(), old_pid);
  }
  fs::remove_all(dir);
}

// At the bound of draining workers a worker past its limit is not replaced: it serves on (one
// WARN), and its replacement starts once a drain has ended.
TEST(WorkerPool, DrainingWorkersAreBoundedAndAWorkerAtTheBoundServesOn) {
  LogWatch logs;
  const fs::path dir = fs::temp_directory_path() / ("pool-bound-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Fifo started(dir / "started");
  Fifo release_first(dir / "release-first");
  Fifo release_second(dir / "release-second");
  Node node({.count = 1, .concurrency = 3, .max_action_lifecycle = 1, .max_draining = 1});
  const auto hold = [&](const Fifo& release, const std::string& metadata) {
    node.send(make_dispatch(
        "hold", {{"started", string_value(started.path)}, {"release", string_value(release.path)}},
        metadata));
    return std::stoi(started.read_line());
  };
  const int first = hold(release_first, "first");
  ASSERT_TRUE(logs.wait_for("recycled worker"));
  // The second worker's last action: its replacement would make a second drain.
  const int second = hold(release_second, "second");
  EXPECT_NE(second, first);
  const char* warning = "replaced workers still drain, the bound TRELVON_MAX_DRAINING_WORKERS (1)";
  ASSERT_TRUE(logs.wait_for(warning));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(node.pid_of_next(), second);
  EXPECT_TRUE(node.pool->serving_past_limit(0));
  EXPECT_EQ(node.pool->draining(), 1u);
  EXPECT_EQ(logs.count(warning), 1);
  EXPECT_EQ(logs.count("recycled worker"), 1);
  // The first drain ends: the second worker is replaced, and drains in turn.
  release_first.release(1);
  ASSERT_EQ(node.collect(1).count("first"), 1u);
  ASSERT_TRUE(logs.wait_for("recycled worker", 2));
  const std::int64_t third = node.pid_of_next();
  EXPECT_NE(third, second);
  EXPECT_NE(third, first);
  EXPECT_LE(node.pool->draining(), 1u);
  release_second.release(1);
  auto last = node.collect(1);
  ASSERT_EQ(last.count("second"), 1u);
  EXPECT_EQ(outcome_of(last["second"]).value().primitive_value().int_value(), second);
  fs::remove_all(dir);
}

// A worker merely slow to attach is started again; only a worker that never attaches in any of
// its starts fails the pool's start, saying how often it was tried.
TEST(WorkerPool, AWorkerThatDoesNotAttachInTimeIsStartedAgain) {
  struct Case {
    const char* name;
    std::size_t stalled;
    std::string error;  // empty: the pool starts
  };
  const Case cases[] = {
      {"attached at the second start", 1, ""},
      {"attached at the third start", 2, ""},
      {"never attached", 3,
       "unable to spawn worker with index 0 (3 attempts): timed out after waiting for worker to "
       "attach"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogWatch logs;
    ThreadSpawner spawner;
    task_kit::CancellationToken stop;
    auto bridge = worker_remote_bridge_bringup::start("127.0.0.1:0", spawner, stop);
    ASSERT_TRUE(bridge);
    auto spec = std::make_shared<StallingSpec>(real_worker_spec(bridge->address), c.stalled);
    auto created = Pool::create({.count = 1, .concurrency = 1}, spec, bridge->registry, stop);
    EXPECT_EQ(logs.count("worker did not attach in time; starting it again"),
              static_cast<int>(std::min<std::size_t>(c.stalled, 2)));
    // Expectations only: the bridge must be stopped below whatever they find.
    if (c.error.empty()) {
      EXPECT_TRUE(created) << created.error().message();
      EXPECT_EQ(spec->calls(), c.stalled + 1);
      if (created) {
        EXPECT_TRUE((*created)->shutdown());
      }
    } else if (created) {
      ADD_FAILURE() << "the pool started";
    } else {
      EXPECT_EQ(created.error().message(), c.error);
      EXPECT_TRUE(created.error().attach_timed_out());
      EXPECT_EQ(bridge->registry->occupied(), 0u);
    }
    stop.cancel();
    spawner.join();
  }
}

// While its replacement cannot start, a worker past its lifecycle limit serves on rather than
// leave every call waiting for a worker that does not come.
TEST(WorkerPool, AWorkerPastItsLimitServesWhileItsReplacementFails) {
  LogWatch logs;
  Node node({.count = 1, .concurrency = 2, .max_action_lifecycle = 1}, {}, std::nullopt, nullptr,
            [](std::shared_ptr<const worker_process::Spec> real) {
              return std::make_shared<FailingLaterSpec>(std::move(real), 1);
            });
  const std::int64_t first = node.pid_of_next();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(node.pid_of_next(), first);
  EXPECT_TRUE(node.pool->serving_past_limit(0));
  EXPECT_GE(logs.count("failed to recycle worker"), 1);
  EXPECT_EQ(logs.count("the worker serves past its lifecycle limit until one starts"), 1);
}

// Replacements that keep failing at a bound of one draining worker: a failed start hands its
// place to a worker held back, and is held back in turn; each worker still waits out its own
// pause (0.5 s, doubling) before it starts again, so in any 10 s each starts at most five times
// (at 0, 0.5, 1.5, 3.5 and 7.5 s; the sixth comes at 15.5 s), where a worker held back and then
// passed a place used to begin its pauses anew (starting again every 0.5 s, or as fast as the
// starts failed). Meanwhile the workers past their limit serve every call.
TEST(WorkerPool, ReplacementsThatKeepFailingWaitOutTheirPausesAtABoundOfOne) {
  LogWatch logs;
  constexpr std::size_t count = 6;
  std::shared_ptr<const FailingLaterSpec> failing;
  Node node({.count = count, .concurrency = 1, .max_action_lifecycle = 1, .max_draining = 1}, {},
            std::nullopt, nullptr, [&](std::shared_ptr<const worker_process::Spec> real) {
              failing = std::make_shared<FailingLaterSpec>(std::move(real), count);
              return failing;
            });
  // One action each: every worker comes due (one within its limit is chosen first), and its
  // replacement fails.
  std::set<std::int64_t> pids;
  for (std::size_t i = 0; i < count; ++i) pids.insert(node.pid_of_next());
  EXPECT_EQ(pids.size(), count);
  const auto window = 10s;
  const auto bound = std::chrono::steady_clock::now() + 60s;
  std::vector<std::chrono::steady_clock::time_point> starts;
  for (;;) {
    starts = failing->failing_starts();
    if (!starts.empty() && std::chrono::steady_clock::now() > starts.front() + window) break;
    ASSERT_LT(std::chrono::steady_clock::now(), bound) << starts.size() << " failed starts";
    std::this_thread::sleep_for(50ms);
  }
  const auto in_window = std::count_if(starts.begin(), starts.end(),
                                       [&](auto t) { return t <= starts.front() + window; });
  EXPECT_GE(in_window, static_cast<std::ptrdiff_t>(count));
  EXPECT_LE(in_window, static_cast<std::ptrdiff_t>(count * 5));
  // The workers past their limit serve on.
  for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(pids.count(node.pid_of_next()), 1u);
  EXPECT_GE(logs.count("failed to recycle worker"), static_cast<int>(count));
}

TEST(WorkerPool, AKilledWorkerIsReplacedAndTheNextActionServed) {
  LogWatch logs;
  Node node({.count = 1, .concurrency = 2});
  const int first_pid = static_cast<int>(node.pid_of_next());
  ASSERT_EQ(::kill(first_pid, SIGKILL), 0);
  ASSERT_TRUE(logs.wait_for("recycled worker"));
  const int second_pid = static_cast<int>(node.pid_of_next());
  EXPECT_NE(second_pid, first_pid);
  EXPECT_TRUE(process_gone_within(first_pid, 30'000));
  EXPECT_EQ(logs.count("worker ended unexpectedly"), 1);
  ASSERT_TRUE(logs.wait_for("worker shutdown complete"));
  EXPECT_EQ(logs.count("did not stop cleanly"), 0);
}

TEST(WorkerPool, WaitingDispatchesAreServedInOrderAndTooManyStopTheIntake) {
  const fs::path dir = fs::temp_directory_path() / ("pool-fifo-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Fifo started(dir / "started");
  Fifo release(dir / "release");
  // One slot, two dispatches may wait, a dispatch queue of two.
  Node node({.count = 1, .concurrency = 1}, {},
            std::pair<std::size_t, LoopOptions>{2, LoopOptions{.max_waiting = 2}});
  node.send(make_dispatch(
      "hold", {{"started", string_value(started.path)}, {"release", string_value(release.path)}},
      "held"));
  EXPECT_FALSE(started.read_line().empty());
  // Two wait in the loop and two stay in the queue; then the loop takes no more.
  const int accepted = 4;
  for (int i = 0; i < accepted; ++i) {
    ASSERT_TRUE(node.raw_dispatch.send(
        make_dispatch("echo", {{"value", string_value("x")}}, "w" + std::to_string(i)),
        task_kit::Deadline::after(30s)));
  }
  auto refused = node.raw_dispatch.send(make_dispatch("echo", {}, "w-extra"),
                                        task_kit::Deadline::after(300ms));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, task_kit::Failure::timed_out);
  EXPECT_EQ(node.requests->queue(Dispatch{}).error().kind, QueueError::Kind::Full);
  release.release(1);
  auto reports = node.collect_in_order(1 + accepted);
  ASSERT_EQ(reports.size(), 1u + accepted);
  EXPECT_EQ(reports[0].metadata(), "held");
  for (int i = 0; i < accepted; ++i) {
    EXPECT_EQ(reports[1 + i].metadata(), "w" + std::to_string(i)) << "served out of order";
  }
  fs::remove_all(dir);
}

// Once the hand-outs stop, the dispatches waiting for a slot and those queued are dropped
// without reports, the queue refuses as closed, the call in flight finishes and reports, and the
// loop then leaves by itself (the completions close).
TEST(WorkerPool, StoppingTheHandOutsDropsWhatWaitsAndLetsTheCallInFlightFinish) {
  const fs::path dir = fs::temp_directory_path() / ("pool-stop-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Fifo started(dir / "started");
  Fifo release(dir / "release");
  const task_kit::CancellationToken stop_dispatching;
  std::mutex mutex;
  std::vector<std::string> dropped;
  Node node({.count = 1, .concurrency = 1}, {},
            std::pair<std::size_t, LoopOptions>{2, LoopOptions{.max_waiting = 2,
                                                               .stop_dispatching = stop_dispatching,
                                                               .dropped = [&](const Dispatch& d) {
                                                                 std::lock_guard lock(mutex);
                                                                 dropped.push_back(d.metadata());
                                                               }}});
  node.send(make_dispatch(
      "hold", {{"started", string_value(started.path)}, {"release", string_value(release.path)}},
      "held"));
  EXPECT_FALSE(started.read_line().empty());
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(node.raw_dispatch.send(
        make_dispatch("echo", {{"value", string_value("x")}}, "w" + std::to_string(i)),
        task_kit::Deadline::after(30s)));
  }
  stop_dispatching.cancel();
  const auto bound = std::chrono::steady_clock::now() + 30s;
  tl::expected<void, QueueError> queued;
  do {
    std::this_thread::sleep_for(10ms);
    queued = node.requests->queue(make_dispatch("echo", {}, "late"));
  } while ((queued || queued.error().kind == QueueError::Kind::Full) &&
           std::chrono::steady_clock::now() < bound);
  ASSERT_FALSE(queued.has_value());
  EXPECT_EQ(queued.error().kind, QueueError::Kind::Closed);
  release.release(1);
  auto reports = node.collect_in_order(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].metadata(), "held");
  EXPECT_TRUE(outcome_of(reports[0]).has_value());
  task_kit::CancellationToken timeout;
  auto timer = std::thread([&] {
    if (!timeout.wait(task_kit::Deadline::after(60s))) timeout.cancel();
  });
  auto after = node.completions->poll_complete(timeout);
  timeout.cancel();
  timer.join();
  ASSERT_FALSE(after.has_value()) << "a dropped dispatch was reported: " << (*after)[0].metadata();
  EXPECT_EQ(after.error().kind, task_kit::Failure::closed) << "the loop did not leave";
  {
    std::lock_guard lock(mutex);
    std::sort(dropped.begin(), dropped.end());
    EXPECT_EQ(dropped, (std::vector<std::string>{"w0", "w1", "w2", "w3"}))
        << "each dropped dispatch is told, so that its owner gives its call up";
  }
  fs::remove_all(dir);
}

// Whether a dispatch may go is asked at the moment a slot takes it, not when it was queued: one
// whose lock lapsed while it waited is dropped there, without a report, and the next one goes.
TEST(WorkerPool, EachDispatchIsCheckedAtTheMomentItIsHandedOut) {
  const fs::path dir = fs::temp_directory_path() / ("pool-check-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Fifo started(dir / "started");
  Fifo release(dir / "release");
  std::mutex mutex;
  std::set<std::string> refused;
  std::map<std::string, bool> last_answer;
  Node node(
      {.count = 1, .concurrency = 1}, {},
      std::pair<std::size_t, LoopOptions>{16, LoopOptions{.may_hand_out = [&](const Dispatch& d) {
                                            std::lock_guard lock(mutex);
                                            const bool go = refused.count(d.metadata()) == 0;
                                            last_answer[d.metadata()] = go;
                                            return go;
                                          }}});
  node.send(make_dispatch(
      "hold", {{"started", string_value(started.path)}, {"release", string_value(release.path)}},
      "held"));
  EXPECT_FALSE(started.read_line().empty());
  node.send(make_dispatch("echo", {{"value", string_value("a")}}, "a"));
  node.send(make_dispatch("echo", {{"value", string_value("b")}}, "b"));
  {
    std::lock_guard lock(mutex);
    refused.insert("a");  // its lock lapses while it waits for the slot
  }
  release.release(1);
  auto reports = node.collect_in_order(2);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].metadata(), "held");
  EXPECT_EQ(reports[1].metadata(), "b");
  EXPECT_EQ(node.call(make_dispatch("echo", {{"value", string_value("c")}}, "c")).metadata(), "c")
      << "nothing of the refused dispatch is left to run or report";
  std::lock_guard lock(mutex);
  EXPECT_EQ(last_answer,
            (std::map<std::string, bool>{{"held", true}, {"a", false}, {"b", true}, {"c", true}}));
}

// Each dispatch handed out carries the instant from which its worker must not begin it: one
// that must not begin by then is answered withheld by the worker, nothing of it runs, it ends
// without a report (its slot frees), and the loop's owner is told; the others run.
TEST(WorkerPool, ADispatchPastItsLimitIsWithheldByItsWorker) {
  std::mutex mutex;
  std::vector<std::string> withheld;
  Node node({.count = 1, .concurrency = 1}, {},
            std::pair<std::size_t, LoopOptions>{
                16, LoopOptions{.begin_by = [&](const Dispatch& d)
                                    -> std::optional<std::chrono::steady_clock::time_point> {
                                  if (d.metadata() == "lapsed") return std::nullopt;
                                  if (d.metadata() == "ahead") {
                                    return std::chrono::steady_clock::now() + 60s;
                                  }
                                  return std::chrono::steady_clock::time_point::max();
                                },
                                .withheld =
                                    [&](const Dispatch& d) {
                                      std::lock_guard lock(mutex);
                                      withheld.push_back(d.metadata());
                                    }}});
  node.send(make_dispatch("pid", {}, "lapsed"));
  node.send(make_dispatch("async_echo", {{"value", string_value("x")}}, "ahead"));
  node.send(make_dispatch("echo", {{"value", string_value("y")}}, "none"));
  auto reports = node.collect_in_order(2);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].metadata(), "ahead");
  EXPECT_EQ(reports[1].metadata(), "none");
  EXPECT_EQ(outcome_of(reports[0]).value().primitive_value().string_value(), "x");
  std::lock_guard lock(mutex);
  EXPECT_EQ(withheld, std::vector<std::string>{"lapsed"});
}

// A limit follows what it stands for: dispatches that wait in their worker (behind an action
// that keeps Python's lock) far past the limit they left with are asked about again; one whose
// owner still holds its lock begins once the worker can run it, one whose lock was lost
// meanwhile is withheld. Nothing else ends the wait of the first: the worker's request is what
// keeps it alive.
TEST(WorkerPool, ADispatchWaitingInABusyWorkerBeginsWhileItsLimitIsRenewed) {
  std::mutex mutex;
  std::vector<std::string> withheld;
  std::condition_variable told;
  std::map<std::string, int> asked;
  const auto limit = 600ms;
  Node node({.count = 1, .concurrency = 4}, {},
            std::pair<std::size_t, LoopOptions>{
                16, LoopOptions{.begin_by = [&](const Dispatch& d)
                                    -> std::optional<std::chrono::steady_clock::time_point> {
                                  std::lock_guard lock(mutex);
                                  const int n = asked[d.metadata()]++;
                                  if (d.metadata() == "lost" && n > 0) return std::nullopt;
                                  return std::chrono::steady_clock::now() + limit;
                                },
                                .withheld =
                                    [&](const Dispatch& d) {
                                      std::lock_guard lock(mutex);
                                      withheld.push_back(d.metadata());
                                      told.notify_all();
                                    }}});
  node.send(make_dispatch("hold_the_interpreter", {{"seconds", double_value(3.0)}}, "blocker"));
  std::this_thread::sleep_for(300ms);  // the blocker holds the interpreter
  node.send(make_dispatch("echo", {{"value", string_value("kept")}}, "kept"));
  node.send(make_dispatch("async_echo", {{"value", string_value("kept too")}}, "kept async"));
  node.send(make_dispatch("echo", {{"value", string_value("lost")}}, "lost"));
  auto reports = node.collect(3);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(outcome_of(reports.at("kept")).value().primitive_value().string_value(), "kept");
  EXPECT_EQ(outcome_of(reports.at("kept async")).value().primitive_value().string_value(),
            "kept too");
  EXPECT_TRUE(reports.contains("blocker"));
  std::unique_lock lock(mutex);
  ASSERT_TRUE(told.wait_for(lock, 10s, [&] { return !withheld.empty(); }));
  EXPECT_EQ(withheld, std::vector<std::string>{"lost"});
  EXPECT_GE(asked["kept"], 2) << "asked again while it waited";
}

TEST(WorkerPool, AfterAWorkerDiesEveryLaterDispatchStillCompletes) {
  LogWatch logs;
  Node node({.count = 2, .concurrency = 2});
  const auto pids = node.pool->pids();
  ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
  ASSERT_TRUE(logs.wait_for("worker ended unexpectedly"));
  // Dispatches that meet the dead worker go back to the slot search and reach the other one
  // (or the replacement); none is lost.
  for (int i = 0; i < 8; ++i) {
    node.send(make_dispatch("echo", {{"value", string_value("v")}}, "d" + std::to_string(i)));
  }
  auto reports = node.collect(8);
  for (auto& [meta, r] : reports) {
    SCOPED_TRACE(meta);
    auto* lost = std::get_if<ActionExecutionReport::Lost>(&r.kind);
    EXPECT_EQ(lost, nullptr) << "lost, handed over: " << (lost && lost->handed_over);
  }
}

TEST(WorkerPool, ADispatchThatMeetsADeadWorkerBeforeItsEndIsReportedGoesToTheOtherOne) {
  // The end of worker 0 is taken before the loop starts, so the loop never hears of it: only
  // the failed hand-overs tell it that the worker is gone.
  LogWatch logs;
  std::promise<worker_process_pool::RecycleDue> ended;
  Node node({.count = 2, .concurrency = 1}, {}, std::nullopt, [&](Pool& pool) {
    pool.set_worker_ended([&](worker_process_pool::RecycleDue w) { ended.set_value(w); });
    ASSERT_EQ(::kill(pool.pids()[0], SIGKILL), 0);
    EXPECT_EQ(ended.get_future().get(), (worker_process_pool::RecycleDue{0, 0}));
  });
  // With one slot on the live worker, a dispatch that kept going back to the dead one would
  // spend its hand-over attempts there.
  for (int i = 0; i < 8; ++i) {
    node.send(make_dispatch("echo", {{"value", string_value("v")}}, "d" + std::to_string(i)));
  }
  auto reports = node.collect(8);
  for (auto& [meta, r] : reports) {
    SCOPED_TRACE(meta);
    auto* lost = std::get_if<ActionExecutionReport::Lost>(&r.kind);
    EXPECT_EQ(lost, nullptr) << "lost, handed over: " << (lost && lost->handed_over);
  }
}

TEST(WorkerPool, CancellationStopsEveryWorkerAndClosesTheCompletions) {
  LogWatch logs;
  Node node({.count = 2, .concurrency = 1});
  const auto pids = node.pool->pids();
  node.shutdown();
  ASSERT_TRUE(node.loop_result && *node.loop_result);
  for (int pid : pids) EXPECT_TRUE(process_gone_within(pid, 0));
  EXPECT_EQ(logs.count("worker shutdown complete"), 2);
  EXPECT_EQ(logs.count("worker pool shutdown complete"), 1);
  task_kit::CancellationToken token;
  auto after = node.completions->poll_complete(token);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, task_kit::Failure::closed);
  EXPECT_EQ(node.requests->queue(Dispatch{}).error().kind, QueueError::Kind::Closed);
}

TEST(WorkerPool, WorkersEndingDuringTheStopAreNotReplacedAndTheLoopLeavesWhenDrained) {
  LogWatch logs;
  Node node({.count = 2, .concurrency = 1});
  const auto pids = node.pool->pids();
  // The node stops: the pool refuses replacements, the loop drains on until its intake closes.
  node.pool_stop.cancel();
  for (int pid : pids) ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(logs.wait_for("worker ended while the pool stops", 2));
  node.requests.reset();  // the last sender: the intake closes
  ASSERT_TRUE(logs.wait_for("worker pool loop ended"));
  node.shutdown();
  ASSERT_TRUE(node.loop_result && *node.loop_result);
  EXPECT_EQ(logs.count("worker ended unexpectedly"), 0);
  EXPECT_EQ(logs.count("failed to recycle worker"), 0);
  EXPECT_EQ(logs.count("recycled worker"), 0);
}

// Worker commands by start order: the pool's workers are prepared in index order.
class ScriptedSpec final : public worker_process::Spec {
 public:
  explicit ScriptedSpec(std::vector<std::string> scripts) : scripts_(std::move(scripts)) {}
  worker_process::SpawnParams prepare_spawn_params(worker_reservation::Id) const override {
    const std::size_t i = next_.fetch_add(1) % scripts_.size();
    worker_process::SpawnParams params{
        {.program = "/bin/sh", .args = {"-c", scripts_[i]}, .env = {"PATH=/usr/bin:/bin"}}};
    // Far longer than any test waits: a start-up that waits for it fails the test.
    params.attach_timeout = 600s;
    return params;
  }

 private:
  std::vector<std::string> scripts_;
  mutable std::atomic<std::size_t> next_{0};
};

TEST(WorkerPool, AWorkerThatExitsBeforeAttachingEndsTheStartWithItsCause) {
  struct Case {
    const char* name;
    std::vector<std::string> scripts;
    std::string message;
  };
  const std::string waits = "exec sleep 1000";
  const Case cases[] = {
      {"the first of three, with its last line of error output",
       {"echo starting >&2; echo 'ImportError: no module x' >&2; exit 3", waits, waits},
       "unable to spawn worker with index 0: worker exited before it attached (exit status 3): "
       "ImportError: no module x"},
      {"the last of three, killed, saying nothing",
       {waits, waits, "sleep 0.2; kill -9 $$"},
       "unable to spawn worker with index 2: worker exited before it attached (killed by signal "
       "9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    task_kit::CancellationToken stop;
    auto registry = std::make_shared<worker_process_pool::Registry>();
    auto created = Pool::create({.count = 3, .concurrency = 1},
                                std::make_shared<ScriptedSpec>(c.scripts), registry, stop);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), c.message);
    EXPECT_EQ(registry->occupied(), 0u);
  }
}

// A pool of real workers without its loop: the slot accounting alone.
struct BareSlots {
  ThreadSpawner spawner;
  task_kit::CancellationToken stop;
  std::shared_ptr<Pool> pool;
  // `actions`: the workers import the test's actions.
  explicit BareSlots(PoolOptions options, bool actions = false) {
    auto bridge = worker_remote_bridge_bringup::start("127.0.0.1:0", spawner, stop);
    EXPECT_TRUE(bridge);
    ::unsetenv("PYTHONPATH");
    std::vector<std::string> modules;
    if (actions) modules.emplace_back("pool_test_actions");
    auto prepared = worker_python::prepare(
        worker_python::Config{worker_python::Runner{TRELVON_WORKER_PROGRAM, {}},
                              modules,
                              {TRELVON_PYTHON_DIR, TRELVON_PROTO_PYTHON_DIR, TEST_ACTIONS_DIR}});
    EXPECT_TRUE(prepared);
    auto spec =
        std::make_shared<worker_python::Spec>(std::move(*prepared).into_binder(), bridge->address);
    auto created = Pool::create(options, spec, bridge->registry, stop);
    EXPECT_TRUE(created) << created.error().message();
    pool = *created;
  }
  ~BareSlots() {
    if (pool) (void)pool->shutdown();
    stop.cancel();
  }
  std::optional<std::size_t> take(std::vector<Pool::Slot>& held) {
    auto slot = pool->acquire();
    if (!slot) return std::nullopt;
    held.push_back(*slot);
    return slot->index;
  }
};

TEST(PoolSlots, RingOrderFromARotatingCursorZeroClampAndLifecycle) {
  LogWatch logs;
  BareSlots bare({.count = 3, .concurrency = 1, .max_action_lifecycle = 2});
  auto& pool = bare.pool;
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->generation(0), 0u);
  EXPECT_EQ(pool->generation(2), 2u);

  // Cursor 0: indices 0, 1, 2 in ring order, then nothing (the cursor still moves on).
  std::vector<Pool::Slot> held;
  EXPECT_EQ(bare.take(held), std::optional<std::size_t>(0));
  EXPECT_EQ(bare.take(held), std::optional<std::size_t>(1));
  EXPECT_EQ(bare.take(held), std::optional<std::size_t>(2));
  EXPECT_EQ(bare.take(held), std::nullopt);
  // Cursor 4 starts at index 1; only index 0 is free: the next free one in ring order.
  pool->release_slot(held[0].process);
  EXPECT_EQ(bare.take(held), std::optional<std::size_t>(0));

  // A release without an acquire is clamped at zero and logged.
  pool->release_slot(held[1].process);
  pool->release_slot(held[1].process);
  EXPECT_EQ(pool->in_flight(1), 0u);
  EXPECT_EQ(logs.count("release_slot called with zero in-flight count worker_idx=1"), 1);

  // Lifecycle 2, kept at the hand-out: index 1 was handed one action above, and the next is its
  // last. From then on every completion reports the recycle, and no slot goes to it until it is
  // replaced; index 0, handed two as well, takes none either once its slot is free.
  EXPECT_EQ(pool->handed_out(1), 1u);
  ASSERT_EQ(bare.take(held), std::optional<std::size_t>(1));
  EXPECT_EQ(pool->handed_out(1), 2u);
  EXPECT_EQ(pool->record_completion(held.back().process), (worker_process_pool::RecycleDue{1, 1}));
  EXPECT_EQ(bare.take(held), std::nullopt);
  EXPECT_EQ(pool->handed_out(1), 2u);
  EXPECT_EQ(pool->record_completion(held[3].process), (worker_process_pool::RecycleDue{0, 0}));
  EXPECT_EQ(pool->in_flight(0), 0u);
  EXPECT_EQ(bare.take(held), std::nullopt);

  // A stale generation is ignored; the current one is replaced with the next generation.
  ASSERT_TRUE(pool->recycle_worker({1, 7}, worker_process_pool::ReplaceReason::Lifecycle));
  EXPECT_EQ(pool->generation(1), 1u);
  const int old_pid = pool->pids()[1];
  ASSERT_TRUE(pool->recycle_worker({1, 1}, worker_process_pool::ReplaceReason::Lifecycle));
  EXPECT_EQ(pool->generation(1), 3u);
  EXPECT_EQ(pool->action_count(1), 0u);
  EXPECT_EQ(pool->handed_out(1), 0u);
  EXPECT_NE(pool->pids()[1], old_pid);
  EXPECT_TRUE(process_gone_within(old_pid, 0));
  // The new process takes actions again.
  EXPECT_EQ(bare.take(held), std::optional<std::size_t>(1));
}

// A worker's slots and counts go with its process: the replacement at its index starts with all
// of them free, whatever its predecessor still runs, and the predecessor's answers are counted
// on the predecessor. Also when the replacement came because the worker ended.
TEST(PoolSlots, AReplacementServesWithItsFullConcurrencyWhateverItsPredecessorRuns) {
  struct Case {
    const char* name;
    std::uint64_t concurrency;
    worker_process_pool::ReplaceReason reason;
  };
  const Case cases[] = {
      {"one slot, lifecycle", 1, worker_process_pool::ReplaceReason::Lifecycle},
      {"three slots, lifecycle", 3, worker_process_pool::ReplaceReason::Lifecycle},
      {"one slot, ended", 1, worker_process_pool::ReplaceReason::Ended},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BareSlots bare({.count = 1, .concurrency = c.concurrency, .max_action_lifecycle = 10});
    auto& pool = bare.pool;
    ASSERT_TRUE(pool);
    // The old worker's slots are all taken (its actions still run).
    std::vector<Pool::Slot> old_slots;
    for (std::uint64_t i = 0; i < c.concurrency; ++i) ASSERT_TRUE(bare.take(old_slots));
    ASSERT_FALSE(pool->acquire());
    const int old_pid = pool->pids()[0];
    std::promise<void> swapped;
    auto recycled = std::async(std::launch::async, [&] {
      return pool->recycle_worker({0, 0}, c.reason, [&] { swapped.set_value(); }).has_value();
    });
    ASSERT_EQ(swapped.get_future().wait_for(60s), std::future_status::ready);
    ASSERT_EQ(pool->generation(0), 1u);
    EXPECT_EQ(pool->in_flight(0), 0u);
    std::vector<Pool::Slot> new_slots;
    for (std::uint64_t i = 0; i < c.concurrency; ++i) {
      auto slot = pool->acquire();
      ASSERT_TRUE(slot) << "slot " << i << " of the replacement is held by its predecessor";
      EXPECT_EQ(slot->generation, 1u);
      new_slots.push_back(*slot);
    }
    EXPECT_FALSE(pool->acquire());
    // Nothing was sent on the old slots yet, and an action sent on one goes to the old worker:
    // its drain waits for every slot taken on it, and it is not stopped meanwhile.
    EXPECT_EQ(recycled.wait_for(200ms), std::future_status::timeout);
    EXPECT_FALSE(process_gone_within(old_pid, 0));
    // The old worker's answers: its own slots free, none of the new one's; and a replaced worker
    // is never reported due again. The last one ends its drain.
    for (auto& slot : old_slots) EXPECT_EQ(pool->record_completion(slot.process), std::nullopt);
    ASSERT_EQ(recycled.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(recycled.get());
    EXPECT_TRUE(process_gone_within(old_pid, 10000));
    EXPECT_EQ(pool->in_flight(0), c.concurrency);
    EXPECT_EQ(pool->action_count(0), 0u);
    EXPECT_FALSE(pool->acquire());
    pool->release_slot(new_slots[0].process);
    EXPECT_EQ(pool->in_flight(0), c.concurrency - 1);
    EXPECT_TRUE(pool->acquire());
  }
}

// At the bound of draining workers, held-back replacements are run in the order they came due:
// the place of a drain that is answered passes to the one held back longest, and one that comes
// due later queues behind them instead of taking a place that frees. Meanwhile a worker serving
// past its limit takes an action only when no worker within its limit has a slot free.
TEST(PoolSlots, HeldBackReplacementsTakeTheDrainsPlacesInTheOrderTheyCameDue) {
  using worker_process_pool::RecycleDue;
  using worker_process_pool::ReplaceReason;
  LogWatch logs;
  const fs::path dir = fs::temp_directory_path() / ("pool-order-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Fifo started(dir / "started");
  Fifo release(dir / "release");
  BareSlots bare({.count = 3, .concurrency = 1, .max_action_lifecycle = 1, .max_draining = 1},
                 true);
  auto& pool = bare.pool;
  ASSERT_TRUE(pool);
  std::mutex mutex;
  std::vector<RecycleDue> passed;
  const Pool::NextFn held_back = [&](RecycleDue next, ReplaceReason) {
    std::lock_guard lock(mutex);
    passed.push_back(next);
  };
  const auto passed_so_far = [&] {
    std::lock_guard lock(mutex);
    return passed;
  };

  // Worker 0's last action runs: its drain holds the one place.
  auto first = pool->acquire();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->due, (RecycleDue{0, 0}));
  first->sender->send_action(
      make_dispatch(
          "hold",
          {{"started", string_value(started.path)}, {"release", string_value(release.path)}},
          "held"),
      [&pool, process = first->process](worker_message_protocol::ActionOutcome) {
        (void)pool->record_completion(process);
      });
  ASSERT_FALSE(started.read_line().empty());
  std::thread draining([&] {
    EXPECT_TRUE(pool->recycle_worker({0, 0}, ReplaceReason::Lifecycle, {}, held_back));
  });
  ASSERT_TRUE(logs.wait_for("recycled worker"));
  ASSERT_EQ(pool->generation(0), 3u);

  // Workers 1 and 2 come due at the bound: held back in that order, serving on.
  std::vector<Pool::Slot> held;
  for (const RecycleDue due : {RecycleDue{1, 1}, RecycleDue{2, 2}}) {
    auto slot = pool->acquire();
    ASSERT_TRUE(slot);
    ASSERT_EQ(slot->due, due);
    ASSERT_TRUE(pool->recycle_worker(due, ReplaceReason::Lifecycle, {}, held_back));
    EXPECT_TRUE(pool->serving_past_limit(due.worker_index));
    held.push_back(*slot);
  }
  EXPECT_EQ(pool->held_back(), (std::vector<RecycleDue>{{1, 1}, {2, 2}}));
  EXPECT_EQ(pool->draining(), 1u);
  // Worker 1, past its limit, has its slot free again, and so has worker 0's replacement: the
  // action goes to the replacement, within its limit (whichever the cursor meets first).
  pool->release_slot(held[0].process);
  auto within = pool->acquire();
  ASSERT_TRUE(within);
  EXPECT_EQ(within->index, 0u);
  // That was the replacement's last: it comes due after the two, and queues behind them.
  ASSERT_EQ(within->due, (RecycleDue{0, 3}));
  ASSERT_TRUE(pool->recycle_worker({0, 3}, ReplaceReason::Lifecycle, {}, held_back));
  EXPECT_EQ(pool->held_back(), (std::vector<RecycleDue>{{1, 1}, {2, 2}, {0, 3}}));
  // Now only a worker past its limit has a slot free: it takes the action.
  auto past = pool->acquire();
  ASSERT_TRUE(past);
  EXPECT_EQ(past->index, 1u);
  EXPECT_EQ(passed_so_far(), std::vector<RecycleDue>{});

  // Worker 0's drain is answered: its place passes to worker 1, the one held back longest.
  release.release(1);
  draining.join();
  EXPECT_EQ(passed_so_far(), (std::vector<RecycleDue>{{1, 1}}));
  EXPECT_EQ(pool->held_back(), (std::vector<RecycleDue>{{2, 2}, {0, 3}}));
  EXPECT_EQ(pool->draining(), 1u);
  // A replacement that comes due now queues behind them too (the place is kept for worker 1).
  ASSERT_TRUE(pool->recycle_worker({0, 3}, ReplaceReason::Lifecycle, {}, held_back));
  EXPECT_EQ(pool->generation(0), 3u);
  // Each one run drains at once once its slot is given back, and passes its place on.
  pool->release_slot(past->process);
  pool->release_slot(held[1].process);
  pool->release_slot(within->process);
  for (std::size_t i = 0; i < 3; ++i) {
    const RecycleDue next = passed_so_far().at(i);
    ASSERT_TRUE(pool->recycle_worker(next, ReplaceReason::Lifecycle, {}, held_back));
    EXPECT_NE(pool->generation(next.worker_index), next.generation);
  }
  EXPECT_EQ(passed_so_far(), (std::vector<RecycleDue>{{1, 1}, {2, 2}, {0, 3}}));
  EXPECT_EQ(pool->held_back(), std::vector<RecycleDue>{});
  EXPECT_EQ(pool->draining(), 0u);
  EXPECT_EQ(logs.count("replaced workers still drain, the bound TRELVON_MAX_DRAINING_WORKERS"), 1);
  fs::remove_all(dir);
}

TEST(WorkerProcess, AWorkerIgnoringSigtermIsKilledAfterTheGracefulWait) {
  LogWatch logs;
  ThreadSpawner spawner;
  task_kit::CancellationToken stop;
  auto bridge = worker_remote_bridge_bringup::start("127.0.0.1:0", spawner, stop);
  ASSERT_TRUE(bridge);
  // A worker started with SIGTERM ignored keeps it ignored (a user module cannot do that: the
  // worker takes the stop signals back after importing it).
  auto prepared = worker_python::prepare(worker_python::Config{
      worker_python::Runner{"/bin/sh",
                            {"-c", "trap '' TERM; exec \"$0\" \"$@\"", TRELVON_WORKER_PROGRAM}},
      {"pool_test_actions"},
      {TRELVON_PYTHON_DIR, TRELVON_PROTO_PYTHON_DIR, TEST_ACTIONS_DIR}});
  ASSERT_TRUE(prepared);
  worker_python::Spec spec{std::move(*prepared).into_binder(), bridge->address};
  auto reservation = worker_process_pool::Registry::reserve(bridge->registry);
  auto params = spec.prepare_spawn_params(reservation.id());
  params.shutdown.graceful_termination_wait = 500ms;
  auto worker = worker_process::spawn(std::move(reservation), std::move(params), stop);
  ASSERT_TRUE(worker) << worker.error().message();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(std::move(worker->handle).shutdown());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(logs.count("shutdown_outcome=KillSent(9)"), 1);
  stop.cancel();
}

TEST(WorkerPool, WorkersDieWithTheirNode) {
  // The stand-in node prints its pid and its two workers' pids, then waits.
  // Its standard output stays open in its workers, so it is not read after that line.
  FILE* out = ::popen(TEST_NODE, "r");
  ASSERT_NE(out, nullptr);
  int node_pid = 0;
  int workers[2] = {0, 0};
  char line[1024];
  while (std::fgets(line, sizeof line, out)) {  // log lines come first
    if (std::sscanf(line, "PIDS %d %d %d", &node_pid, &workers[0], &workers[1]) == 3) break;
  }
  ASSERT_NE(node_pid, 0) << "the stand-in node did not report its workers";
  int fds[2];
  for (int i = 0; i < 2; ++i) {
    fds[i] = static_cast<int>(::syscall(SYS_pidfd_open, workers[i], 0));
    ASSERT_GE(fds[i], 0);
  }
  // Killed without any chance to stop its workers: the parent-death signal does it.
  ASSERT_EQ(::kill(node_pid, SIGKILL), 0);
  ::pclose(out);
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 30'000), 1) << "a worker outlived its node";
    ::close(fd);
  }
}

TEST(WorkerProcess, AWorkerThatNeverAttachesTimesOutAndIsStopped) {
  ThreadSpawner spawner;
  task_kit::CancellationToken stop;
  auto registry = std::make_shared<worker_process_pool::Registry>();
  auto reservation = worker_process_pool::Registry::reserve(registry);
  const auto id = reservation.id();
  worker_process::SpawnParams params{{.program = "/bin/sleep", .args = {"1000"}, .env = {}}};
  params.attach_timeout = 200ms;
  auto worker = worker_process::spawn(std::move(reservation), std::move(params), stop);
  ASSERT_FALSE(worker);
  EXPECT_EQ(worker.error().message(), "timed out after waiting for worker to attach");
  EXPECT_EQ(registry->occupied(), 0u);
  auto late =
      registry->register_payload(id, worker_message_protocol::make_channels().protocol_side);
  EXPECT_TRUE(std::holds_alternative<worker_process_pool::Registry::NotFound>(late));

  // A stop while it attaches interrupts the wait.
  task_kit::CancellationToken stopped;
  stopped.cancel();
  auto interrupted = worker_process::spawn(
      worker_process_pool::Registry::reserve(registry),
      worker_process::SpawnParams{{.program = "/bin/sleep", .args = {"1000"}, .env = {}}}, stopped);
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error().message(), "interrupted while waiting for worker to attach");

  worker_process::SpawnParams missing{
      {.program = "/nonexistent/trelvon-worker", .args = {}, .env = {}}};
  auto spawned = worker_process::spawn(worker_process_pool::Registry::reserve(registry),
                                       std::move(missing), stop);
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().message(), "spawn: No such file or directory (os error 2)");
}

TEST(Requests, AFullDispatchQueueRefusesAtOnce) {
  auto [tx, rx] = task_kit::bounded_queue<Dispatch>(dispatch_queue_capacity);
  Requests requests(std::move(tx));
  for (std::size_t i = 0; i < dispatch_queue_capacity; ++i) ASSERT_TRUE(requests.queue(Dispatch{}));
  EXPECT_EQ(requests.queue(Dispatch{}).error().kind, QueueError::Kind::Full);
  ASSERT_TRUE(rx.try_recv());
  EXPECT_TRUE(requests.queue(Dispatch{}));
}

}  // namespace
}  // namespace trelvon::worker_remote_pool
