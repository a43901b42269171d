// Several nodes on one database, each a pinning manager and an execution driver over a
// recording VM runtimes cache: capacity, exclusive drives, park versus release, and the
// recorded outcome of a step error.
#include "fakes.hpp"
#include "test_support.hpp"

#include <trelvon/execution_driver/driver.hpp>
#include <trelvon/msgpack/codec.hpp>
#include <trelvon/vm_runtime_exception/exception.hpp>
#include <trelvon/vm_value/value.hpp>
#include <trelvon/workload_pinning_manager/manager.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <thread>

namespace trelvon::execution_driver {
namespace {

using namespace std::chrono_literals;
using pinning_testing::LogCapture;
using workload_pinning_manager::InstanceId;

// Records every drive of every node: a drive drives its VM from `obtain` until `evicted`
// hands it the VM's end; only then does it hand its pin back.
class DriveRecorder {
 public:
  struct Summary {
    std::size_t drives = 0;
    std::size_t overlaps = 0;  // a drive started while another drive of the instance was live
    std::vector<std::size_t> most_live;  // per node
  };

  explicit DriveRecorder(std::size_t nodes) {
    summary_.most_live.resize(nodes);
    live_.resize(nodes);
  }

  // An overlap is counted when the instance's live count goes above one, whichever nodes the
  // drives run on. The node's peak is taken from its live count after the increment, so two drives
  // at once on an idle node give 2.
  void started(std::size_t node, const InstanceId& id) {
    std::lock_guard lock(mutex_);
    ++summary_.drives;
    if (++live_by_id_[id] > 1) ++summary_.overlaps;
    summary_.most_live[node] = std::max(summary_.most_live[node], ++live_[node]);
  }
  // Every `started` needs one `ended` with the same node and id: the live counts are unsigned and
  // would wrap below zero. Only ends with `finished` set move the number `wait_finished` looks at.
  void ended(std::size_t node, const InstanceId& id, bool finished) {
    std::lock_guard lock(mutex_);
    --live_by_id_[id];
    --live_[node];
    if (finished) ++finished_;
    changed_.notify_all();
  }
  // Counts ends over all nodes, not distinct instances, so callers pass how many finishing ends
  // they expect. False means 120 seconds passed first.
  bool wait_finished(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 120s, [&] { return finished_ >= n; });
  }
  Summary summary() {
    std::lock_guard lock(mutex_);
    return summary_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Summary summary_;
  std::vector<std::size_t> live_;
  std::map<InstanceId, std::size_t> live_by_id_;
  std::size_t finished_ = 0;
};

// A VM that works for a moment and then ends with `end`; tells `ended` once, with its end.
class ScriptedVm final : public RunningVm {
 public:
  ScriptedVm(VmEnd end, std::function<void(const VmEnd&)> ended)
      : end_(std::move(end)), ended_(std::move(ended)) {}
  // An interrupt during the pause gives up with no end unless the VM was cancelled already. Once
  // `cancel` has been called, a further wait goes through and reports the cancelled end in place
  // of the scripted one.
  std::optional<VmEnd> evicted(const task_kit::CancellationToken& interrupt) override {
    // Simulated work, so that drives of different nodes overlap in time.
    thread_local std::minstd_rand rng{std::random_device{}()};
    if (interrupt.wait(task_kit::Deadline::after(std::chrono::microseconds(rng() % 2000)))) {
      if (!cancelled_) return std::nullopt;
    }
    // Told before the end is returned, and so before the pin goes back. Were it told later,
    // another node could claim the instance and call `started` first, and the recorder would count
    // an overlap that never happened.
    ended_(end_);
    return end_;
  }
  void cancel() override {
    cancelled_ = true;
    end_ = VmEnd{VmEnd::Kind::cancelled, {}};
  }

 private:
  VmEnd end_;
  std::function<void(const VmEnd&)> ended_;
  std::atomic<bool> cancelled_{false};
};

// The cache of one node. Unlike `FakeRuntimes` it makes a new VM at every `obtain`, so each claim
// of an instance is a separate recorded drive. Its VMs call back through `this` and the recorder,
// so both must outlive them.
class RecordingRuntimes final : public VmRuntimes {
 public:
  // `fail_first`: the first drive of every instance ends with a transient failure.
  RecordingRuntimes(std::size_t node, DriveRecorder& recorder, bool fail_first,
                    std::map<InstanceId, VmEnd> special, std::shared_ptr<std::mutex> attempts_mutex,
                    std::shared_ptr<std::map<InstanceId, int>> attempts)
      : node_(node),
        recorder_(recorder),
        fail_first_(fail_first),
        special_(std::move(special)),
        attempts_mutex_(std::move(attempts_mutex)),
        attempts_(std::move(attempts)) {}

  tl::expected<ObtainedVm, RevivalError> obtain(const InstanceId& id) override {
    int attempt = 0;
    {
      std::lock_guard lock(*attempts_mutex_);
      // The map is shared by the nodes of a test, so this is the instance's attempt overall: with
      // `fail_first`, the second claim finishes even if another node makes it.
      attempt = ++(*attempts_)[id];
    }
    VmEnd end{VmEnd::Kind::finished, {}};
    if (auto it = special_.find(id); it != special_.end()) {
      end = it->second;
    } else if (fail_first_ && attempt == 1) {
      end = VmEnd{VmEnd::Kind::failed, "SnapshotPersistence"};
    }
    recorder_.started(node_, id);
    auto vm = std::make_shared<ScriptedVm>(end, [this, id](const VmEnd& e) {
      // A failed or cancelled end closes the drive but does not count as finished, as the instance
      // is released and can be claimed again.
      recorder_.ended(node_, id,
                      e.kind == VmEnd::Kind::finished || e.kind == VmEnd::Kind::step_error);
    });
    return ObtainedVm{std::move(vm), nullptr};
  }

 private:
  std::size_t node_;
  DriveRecorder& recorder_;
  bool fail_first_;
  std::map<InstanceId, VmEnd> special_;
  std::shared_ptr<std::mutex> attempts_mutex_;
  std::shared_ptr<std::map<InstanceId, int>> attempts_;
};

// A node: the pinning manager and the execution driver, wired as the node program does.
class Node {
 public:
  Node(workload_pinning_manager::Params params, DriveContext context) {
    auto [tx, rx] = task_kit::bounded_queue<std::vector<PinnedHandle>>(1);
    // Polling and the driver get children of one token, so a single cancel in `stop` reaches both.
    params.stop_polling = stop_execution_.child();
    params.stop_maintenance = stop_maintenance_;
    params.pinned_batches = std::move(tx);
    manager_ = std::thread([this, params = std::move(params)]() mutable {
      auto r = workload_pinning_manager::run(std::move(params));
      // Written on the manager's thread and read after its join, which is what makes it readable
      // without a lock.
      manager_result_ = r ? "ok" : r.error().message();
    });
    driver_ = std::thread([this, rx = std::move(rx), context = std::move(context)]() mutable {
      run(stop_execution_.child(), std::move(rx), std::move(context));
    });
  }
  ~Node() { stop(); }
  // The node's shutdown: stop taking work, let every drive hand its pin back, then join.
  std::string stop() {
    // A second call, such as the destructor's after an explicit `stop`, finds the thread joined
    // and returns the kept result.
    if (!manager_.joinable()) return manager_result_;
    stop_execution_.cancel();
    driver_.join();
    manager_.join();
    stop_maintenance_.cancel();
    return manager_result_;
  }

 private:
  task_kit::CancellationToken stop_execution_;
  task_kit::CancellationToken stop_maintenance_;
  std::string manager_result_;
  std::thread manager_;
  std::thread driver_;
};

class NodesTest : public pinning_testing::PinningPgTest {
 protected:
  workload_pinning_manager::Params params(std::uint64_t max_pinned) {
    workload_pinning_manager::Params p;
    p.backend = std::make_shared<workload_pinning_manager::PostgresPinningBackend>(backend());
    p.max_pinned = max_pinned;
    p.poll_interval = 1ms;
    p.pinning_heartbeat = 200ms;
    return p;
  }
};

TEST_F(NodesTest, NodesShareTheInstancesWithinCapacityAndNeverDriveOneTwice) {
  struct Case {
    const char* name;
    std::size_t nodes;
    std::size_t instances;
    std::uint64_t capacity;
    bool fail_first;  // every instance is released once and claimed again
  };
  const Case cases[] = {
      {"two nodes, every instance released once", 2, 200, 8, true},
      {"three nodes", 3, 300, 16, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM runnable_workloads");
    const auto ids = add_runnable(c.instances);
    // Declared before the nodes, so it is destroyed after them; their runtimes hold it by
    // reference.
    DriveRecorder recorder(c.nodes);
    auto attempts_mutex = std::make_shared<std::mutex>();
    auto attempts = std::make_shared<std::map<InstanceId, int>>();
    std::vector<std::unique_ptr<Node>> nodes;
    for (std::size_t n = 0; n < c.nodes; ++n) {
      nodes.push_back(std::make_unique<Node>(
          params(c.capacity),
          DriveContext{std::make_shared<RecordingRuntimes>(n, recorder, c.fail_first,
                                                           std::map<InstanceId, VmEnd>{},
                                                           attempts_mutex, attempts),
                       std::make_shared<testing::FakeOutcomes>()}));
    }
    // Only finishing ends count: the first case waits for 200 although 400 drives run, as each
    // instance fails once before it finishes.
    ASSERT_TRUE(recorder.wait_finished(c.instances));
    for (auto& node : nodes) EXPECT_EQ(node->stop(), "ok");

    const auto summary = recorder.summary();
    EXPECT_EQ(summary.overlaps, 0u);
    // The count is exact: 200 * 2 = 400 drives with the first failure, 300 * 1 = 300 without. More
    // would mean an instance was claimed again after it had finished.
    EXPECT_EQ(summary.drives, c.instances * (c.fail_first ? 2 : 1));
    for (std::size_t n = 0; n < c.nodes; ++n) {
      EXPECT_LE(summary.most_live[n], c.capacity) << "node " << n;
    }
    // A park removes the row, so an empty table shows that no instance was left behind.
    EXPECT_EQ(scalar("SELECT count(*) FROM runnable_workloads"), "0");
  }
}

// Uses the real outcome writer on the test database with one node, so the rows that remain are
// what is checked. The finished instance and both step errors lose their runnable row; the failing
// one keeps it, unpinned.
TEST_F(NodesTest, FinishedAndStepErrorsParkOtherEndsRelease) {
  LogCapture log;
  const auto ids = add_runnable(4);
  const InstanceId finished = ids[0], step_error = ids[1], conflicting = ids[2], failing = ids[3];
  // The conflicting instance already has an outcome: its step error keeps the first one.
  exec(
      fmt::format("INSERT INTO vm_execution_results (vm_id, result) VALUES ('{}'::uuid, "
                  "'\\x01'::bytea)",
                  conflicting.to_string()));
  const std::map<InstanceId, VmEnd> ends{
      {finished, {VmEnd::Kind::finished, {}}},
      {step_error, {VmEnd::Kind::step_error, "sleep duration must be positive"}},
      {conflicting, {VmEnd::Kind::step_error, "sleep duration must be positive"}},
      {failing, {VmEnd::Kind::failed, "EffectHandling"}},
  };
  DriveRecorder recorder(1);
  Node node(params(10), DriveContext{std::make_shared<RecordingRuntimes>(
                                         0, recorder, false, ends, std::make_shared<std::mutex>(),
                                         std::make_shared<std::map<InstanceId, int>>()),
                                     std::make_shared<PostgresTerminalOutcomes>(backend())});
  // The three are the finished instance and the two step errors; the failing one does not count.
  ASSERT_TRUE(recorder.wait_finished(3));
  // The failing instance is released and claimed again until the node stops.
  ASSERT_TRUE(log.wait_for({"VM evicted, unpinning", failing.to_string()}, 2));
  EXPECT_EQ(node.stop(), "ok");

  EXPECT_EQ(pinned_to(finished), "gone");
  EXPECT_EQ(pinned_to(step_error), "gone");
  EXPECT_EQ(pinned_to(conflicting), "gone");
  EXPECT_EQ(pinned_to(failing), "NULL");

  auto conn = pool_->acquire();
  ASSERT_TRUE(conn.has_value());
  const auto stored = column(
      fmt::format("SELECT encode(error, 'hex') FROM vm_execution_results WHERE vm_id = '{}'::uuid",
                  step_error.to_string()));
  ASSERT_EQ(stored.size(), 1u);
  auto expected = encode_step_error("sleep duration must be positive");
  ASSERT_TRUE(expected.has_value());
  // Two lower-case hex digits per byte, the form Postgres gives with `encode(..., 'hex')`; a byte
  // of 10 becomes `0a`.
  std::string hex;
  for (auto b : *expected) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(stored[0], hex);
  // The `01` inserted beforehand is still there, so the later step error did not replace the
  // stored result.
  EXPECT_EQ(column(fmt::format("SELECT coalesce(encode(result, 'hex'), 'none') FROM "
                               "vm_execution_results WHERE vm_id = '{}'::uuid",
                               conflicting.to_string())),
            std::vector<std::string>{"01"});
  // A `failed` end is not final, as the instance runs again, so no outcome row may exist for it.
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM vm_execution_results WHERE vm_id = "
                               "'{}'::uuid",
                               failing.to_string())),
            "0");
}

}  // namespace
}  // namespace trelvon::execution_driver
