// The execution driver over a fake VM runtimes cache: how each end of a drive hands the pin
// back, and how `run` starts, drains and ends.
#include "fakes.hpp"
#include "test_support.hpp"

#include <trelvon/execution_driver/driver.hpp>
#include <trelvon/metrics/debugging_recorder.hpp>
#include <trelvon/msgpack/codec.hpp>
#include <trelvon/vm_runtime_exception/exception.hpp>
#include <trelvon/vm_value/value.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace trelvon::execution_driver {
namespace {

using namespace std::chrono_literals;
using pinning_testing::LogCapture;
using testing::FakeOutcomes;
using testing::FakeRuntimes;
using testing::FakeVm;
using workload_pinning_manager::InstanceId;
using workload_pinning_manager::UnpinMode;
using workload_pinning_manager::UnpinRequest;

// Installs one recorder on the first call and hands the same one out afterwards. The shared
// pointer is allocated and never freed, so code that still counts while the process exits finds it
// alive. Counts add up across the tests of a process, so a test compares with a value read
// beforehand.
metrics::DebuggingRecorder& recorder() {
  static auto* rec = [] {
    auto r = std::make_shared<metrics::DebuggingRecorder>();
    metrics::install_recorder(r);
    return new std::shared_ptr<metrics::DebuggingRecorder>(r);
  }();
  return **rec;
}

std::uint64_t counter(const char* name) {
  return recorder().counter_value({name, {}});
}

// Stands where the pinning manager would be: drives of the handles made here send their requests
// through `tx`, and the test reads them from `rx`. The queue is unbounded, so a drive on the
// test's own thread can send before anything is read.
struct Handles {
  task_kit::Sender<UnpinRequest> tx;
  task_kit::Receiver<UnpinRequest> rx;

  Handles() {
    auto [t, r] = task_kit::unbounded_queue<UnpinRequest>();
    tx = std::move(t);
    rx = std::move(r);
  }
  PinnedHandle make(const InstanceId& id, task_kit::CancellationToken fence = {}) {
    return PinnedHandle{id, 1, tx, std::move(fence)};
  }
  // The next `n` requests, waiting for them.
  std::vector<UnpinRequest> take(std::size_t n) {
    std::vector<UnpinRequest> out;
    while (out.size() < n) {
      // The deadline is per request, not for the whole call. When it passes or the queue ends, the
      // caller gets fewer than `n`, which is why tests assert the size before indexing.
      auto r = rx.recv(task_kit::Deadline::after(60s));
      if (!r) break;
      out.push_back(*r);
    }
    return out;
  }
};

VmEnd end_of(VmEnd::Kind kind, std::string detail = {}) {
  return VmEnd{kind, std::move(detail)};
}

VmEnd dormant_until(std::int64_t micros) {
  VmEnd end{VmEnd::Kind::dormant, {}};
  end.wake_at = timestamp::UtcMicros{micros};
  return end;
}

// Runs one drive per table row on the test's own thread and checks the pin request, the log lines,
// the outcome and the counters together. A row has either an end set before the drive starts or a
// trigger cancelled beforehand, so no row needs a second thread to make progress.
TEST(DriveOne, HandsEveryEndBackAsThePartSays) {
  enum class Trigger { none, fence, shutdown };
  struct Case {
    const char* name;
    std::optional<VmEnd> ends_by_itself;
    Trigger trigger;
    std::optional<VmEnd> on_cancel;
    // Makes the fake writer fail, which turns a step error's park into a release: without a stored
    // outcome the instance must not be parked.
    bool outcome_fails;
    UnpinMode mode;
    std::vector<const char*> logs;
    bool outcome_recorded;
    bool driven_on_the_drive = false;  // the VM runs on the drive's thread (a factory option)
  };
  // The fence outranks the VM's end: `finished`, `dormant` and `step_error` all come back as a
  // release after it, and the step error is not recorded. A shutdown only asks the VM to end, so
  // what it ends with still decides: `cancelled` releases, `finished` parks.
  const Case cases[] = {
      {"finished",
       end_of(VmEnd::Kind::finished),
       Trigger::none,
       {},
       false,
       UnpinMode::park,
       {"VM running", "VM evicted, parking workload"},
       false},
      {"failed",
       end_of(VmEnd::Kind::failed, "SnapshotPersistence(..)"),
       Trigger::none,
       {},
       false,
       UnpinMode::release,
       {"VM evicted, unpinning"},
       false},
      {"cancelled",
       end_of(VmEnd::Kind::cancelled),
       Trigger::none,
       {},
       false,
       UnpinMode::release,
       {"VM evicted, unpinning"},
       false},
      {"already reported",
       end_of(VmEnd::Kind::already_reported),
       Trigger::none,
       {},
       false,
       UnpinMode::release,
       {"VM evicted, unpinning"},
       false},
      {"step error",
       end_of(VmEnd::Kind::step_error, "sleep duration must be positive"),
       Trigger::none,
       {},
       false,
       UnpinMode::park,
       {"workflow failed with a step error; outcome recorded, parking workload",
        "sleep duration must be positive"},
       true},
      {"step error whose outcome cannot be written",
       end_of(VmEnd::Kind::step_error, "sleep duration must be positive"),
       Trigger::none,
       {},
       true,
       UnpinMode::release,
       {"failed to record the outcome of a step error; unpinning"},
       false},
      {"dormant",
       dormant_until(1'700'000'000'000'000),
       Trigger::none,
       {},
       false,
       UnpinMode::sleep,
       {"VM dormant until its earliest wake; unpinning until then"},
       false},
      {"fence of a VM that went dormant",
       {},
       Trigger::fence,
       dormant_until(1'700'000'000'000'000),
       false,
       UnpinMode::release,
       {"pinning fenced; evicting VM", "VM evicted after fence, releasing"},
       false},
      {"fence",
       {},
       Trigger::fence,
       end_of(VmEnd::Kind::finished),
       false,
       UnpinMode::release,
       {"pinning fenced; evicting VM", "VM evicted after fence, releasing"},
       false},
      {"fence of a VM failing with a step error",
       {},
       Trigger::fence,
       end_of(VmEnd::Kind::step_error, "x"),
       false,
       UnpinMode::release,
       {"VM evicted after fence, releasing"},
       false},
      {"shutdown",
       {},
       Trigger::shutdown,
       end_of(VmEnd::Kind::cancelled),
       false,
       UnpinMode::release,
       {"shutting down: evicting VM", "VM evicted, unpinning"},
       false},
      {"shutdown of a VM that had just finished",
       {},
       Trigger::shutdown,
       end_of(VmEnd::Kind::finished),
       false,
       UnpinMode::park,
       {"shutting down: evicting VM", "VM evicted, parking workload"},
       false},
      {"fence of a VM driven on the drive's thread",
       {},
       Trigger::fence,
       end_of(VmEnd::Kind::cancelled),
       false,
       UnpinMode::release,
       {"pinning fenced; evicting VM", "VM evicted after fence, releasing"},
       false,
       true},
      {"shutdown of a VM driven on the drive's thread",
       {},
       Trigger::shutdown,
       end_of(VmEnd::Kind::cancelled),
       false,
       UnpinMode::release,
       {"shutting down: evicting VM", "VM evicted, unpinning"},
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Handles handles;
    const InstanceId id = InstanceId::new_uuid_v4();
    auto vm = std::make_shared<FakeVm>(c.on_cancel, c.driven_on_the_drive);
    if (c.ends_by_itself) vm->finish(*c.ends_by_itself);
    auto outcomes = std::make_shared<FakeOutcomes>();
    outcomes->fail = c.outcome_fails;
    const DriveContext context{
        std::make_shared<FakeRuntimes>([&](const InstanceId&) { return vm; }), outcomes};
    // Cancelling before the drive starts makes the row deterministic: `evicted` sees the interrupt
    // at once, the drive cancels the VM, and the VM ends with `on_cancel`. A VM driven on the
    // waiting thread is cancelled by the callback itself.
    const task_kit::CancellationToken fence, shutdown;
    if (c.trigger == Trigger::fence) fence.cancel();
    if (c.trigger == Trigger::shutdown) shutdown.cancel();
    // Read before the drive because the recorder is shared by the whole process; the checks below
    // look for a rise of exactly one.
    const auto revived = counter("trelvon_execution_driver_instances_revived_total");
    const auto evicted = counter("trelvon_execution_driver_instances_evicted_total");

    drive_one(handles.make(id, fence), context, shutdown);

    auto got = handles.take(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, id);
    EXPECT_EQ(got[0].mode, c.mode);
    // Only a sleep names when the instance may be claimed again: the dormant VM's earliest wake.
    EXPECT_EQ(got[0].wake_at,
              c.mode == UnpinMode::sleep ? c.ends_by_itself->wake_at : timestamp::UtcMicros{});
    // The pin must go back once: a second request from the same drive would show here.
    EXPECT_FALSE(handles.rx.try_recv().has_value());
    // Only a fence or a shutdown may cancel a VM; one that ended by itself is left alone.
    EXPECT_EQ(vm->was_cancelled(), c.trigger != Trigger::none);
    for (const char* line : c.logs) EXPECT_EQ(log.count(line), 1u) << line;
    EXPECT_EQ(log.count({"drive_one", id.debug()}) >= 1, true);
    EXPECT_EQ(outcomes->recorded.size(), c.outcome_recorded ? 1u : 0u);
    // A row that records has an end of its own, so dereferencing `ends_by_itself` is valid here;
    // its detail must reach the writer unchanged.
    if (c.outcome_recorded) {
      EXPECT_EQ(outcomes->recorded[0].first, id);
      EXPECT_EQ(outcomes->recorded[0].second, c.ends_by_itself->detail);
    }
    EXPECT_EQ(counter("trelvon_execution_driver_instances_revived_total"), revived + 1);
    EXPECT_EQ(counter("trelvon_execution_driver_instances_evicted_total"), evicted + 1);
  }
}

// `unrevivable` makes `obtain` return an error before a VM exists. The pin still has to go back,
// or the instance would stay claimed, but nothing was revived, so the counter keeps its value.
TEST(DriveOne, FailedRevivalReleasesWithoutCounting) {
  LogCapture log;
  Handles handles;
  const InstanceId id = InstanceId::new_uuid_v4();
  auto runtimes =
      std::make_shared<FakeRuntimes>([](const InstanceId&) { return std::make_shared<FakeVm>(); });
  runtimes->unrevivable.insert(id);
  const auto revived = counter("trelvon_execution_driver_instances_revived_total");
  drive_one(handles.make(id), DriveContext{runtimes, std::make_shared<FakeOutcomes>()}, {});
  auto got = handles.take(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].mode, UnpinMode::release);
  EXPECT_EQ(log.count({"failed to revive VM", "Inner(Load(NotFound"}), 1u);
  EXPECT_EQ(counter("trelvon_execution_driver_instances_revived_total"), revived);
}

// Request rows held by another transaction are no fault of the instance: each instance is
// warned of once, not at every claim, and again only after a revival of it succeeded.
TEST(DriveOne, RequestLocksNotTakenAreWarnedOfOncePerInstance) {
  LogCapture log;
  Handles handles;
  const InstanceId one = InstanceId::new_uuid_v4();
  const InstanceId two = InstanceId::new_uuid_v4();
  auto runtimes = std::make_shared<FakeRuntimes>([](const InstanceId&) {
    auto vm = std::make_shared<FakeVm>();
    vm->finish(VmEnd{VmEnd::Kind::finished, {}});
    return vm;
  });
  // Each failing `obtain` uses up one of the count. For `one`, four drives fail and the fifth
  // revives it; for `two`, one fails and the second revives it.
  runtimes->locks_not_taken[one] = 4;
  runtimes->locks_not_taken[two] = 1;
  const DriveContext context{runtimes, std::make_shared<FakeOutcomes>()};
  for (int i = 0; i < 3; ++i) drive_one(handles.make(one), context, {});
  drive_one(handles.make(two), context, {});
  drive_one(handles.make(two), context, {});  // revived
  drive_one(handles.make(one), context, {});
  drive_one(handles.make(one), context, {});  // revived
  // Failing anew after a successful revival gives `one` its second warning, while its first four
  // failures together gave just one.
  runtimes->locks_not_taken[one] = 1;
  drive_one(handles.make(one), context, {});
  auto got = handles.take(8);
  // Eight drives, eight requests: a failed revival hands its pin back too.
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(log.count("failed to revive VM"), 0u);
  EXPECT_EQ(log.count({"revival given up: request locks not taken", one.debug()}), 2u);
  EXPECT_EQ(log.count({"revival given up: request locks not taken", two.debug()}), 1u);
}

// A snapshot this build cannot read: the pin goes back as a leave with no outcome, whatever
// the number of earlier leaves; the instance is named only when its claim says no node left it
// before, so however many nodes and claims meet it, it is named once.
TEST(DriveOne, AnUnreadableSnapshotIsLeftAndNamedOnlyOnItsFirstLeave) {
  LogCapture log;
  Handles handles;
  const InstanceId one = InstanceId::new_uuid_v4();
  const InstanceId two = InstanceId::new_uuid_v4();
  auto runtimes = std::make_shared<FakeRuntimes>([](const InstanceId&) {
    auto vm = std::make_shared<FakeVm>();
    vm->finish(VmEnd{VmEnd::Kind::finished, {}});
    return vm;
  });
  runtimes->unreadable[one] = 3;
  runtimes->unreadable[two] = 1;
  auto outcomes = std::make_shared<FakeOutcomes>();
  DriveContext context{runtimes, outcomes};
  // The last field of the handle is the number of earlier leaves: 0, 1 and 2 here. Only 0 gives
  // the line that names the instance, so `one` gets that line once and the "again" line twice.
  for (std::int64_t left = 0; left < 3; ++left) {
    drive_one(PinnedHandle{one, 1, handles.tx, {}, left}, context, {});
  }
  drive_one(PinnedHandle{two, 1, handles.tx, {}, 0}, context, {});
  auto got = handles.take(4);
  ASSERT_EQ(got.size(), 4u);
  for (const auto& request : got) EXPECT_EQ(request.mode, UnpinMode::leave);
  const std::string line =
      "snapshot format 3 written by a newer build; leaving the instance for a node that reads it";
  EXPECT_EQ(log.count({line, one.debug()}), 1u);
  EXPECT_EQ(log.count({line, two.debug()}), 1u);
  EXPECT_EQ(log.count({"snapshot still unreadable; leaving the instance again", one.debug()}), 2u);
  EXPECT_EQ(log.count("failed to revive VM"), 0u);
  // Readable now: run and parked as any other.
  drive_one(PinnedHandle{one, 1, handles.tx, {}, 3}, context, {});
  got = handles.take(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].mode, UnpinMode::park);
}

// Both drives get the same VM from the factory. The first takes its end and parks; `FakeVm` then
// answers `already_reported`, so the second releases: one end leads to one park, yet neither pin
// is kept.
TEST(DriveOne, TwoDrivesOfOneInstanceShareTheVmAndEachHandsBackItsOwnPin) {
  LogCapture log;
  Handles handles;
  const InstanceId id = InstanceId::new_uuid_v4();
  auto vm = std::make_shared<FakeVm>();
  vm->finish(end_of(VmEnd::Kind::finished));
  const DriveContext context{std::make_shared<FakeRuntimes>([&](const InstanceId&) { return vm; }),
                             std::make_shared<FakeOutcomes>()};
  drive_one(handles.make(id), context, {});
  drive_one(handles.make(id), context, {});
  auto got = handles.take(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].mode, UnpinMode::park);
  EXPECT_EQ(got[1].mode, UnpinMode::release);  // AlreadyReported
}

TEST(VmEnd, DebugForms) {
  EXPECT_EQ(end_of(VmEnd::Kind::finished).debug(), "Finished");
  EXPECT_EQ(end_of(VmEnd::Kind::step_error, "a \"b\"").debug(), "StepError(\"a \\\"b\\\"\")");
  EXPECT_EQ(end_of(VmEnd::Kind::failed, "Panicked").debug(), "Failed(Panicked)");
  EXPECT_EQ(end_of(VmEnd::Kind::already_reported).debug(), "AlreadyReported");
}

TEST(TerminalOutcome, IsARuntimeErrorWithTheTextAsDetails) {
  auto bytes = encode_step_error("sleep duration must be positive");
  ASSERT_TRUE(bytes.has_value());
  auto back = msgpack::decode<vm_runtime_exception::Exception<vm_value::ReadyValue>>(*bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->type_id, "RuntimeError");
  EXPECT_EQ(back->details, vm_value::ReadyValue::from_string("sleep duration must be positive"));
}

// `run` on its own thread, fed through the pinned batch queue.
class Driver {
 public:
  // The thread starts in the body, when the tokens it uses through `this` are already constructed.
  // It keeps that pointer, so the object must stay in place until the join.
  explicit Driver(DriveContext context) {
    auto [tx, rx] = task_kit::bounded_queue<std::vector<PinnedHandle>>(1);
    tx_ = std::move(tx);
    thread_ = std::thread([this, rx = std::move(rx), context = std::move(context)]() mutable {
      run(shutdown_, std::move(rx), std::move(context));
      // Set once `run` has returned, which turns the end of the thread into something `ended` can
      // wait for with a deadline.
      ended_.cancel();
    });
  }
  // `run` keeps draining its queue after a shutdown until the queue closes, so the sender has to
  // go before the join, or the join would not return. Both steps may repeat what `close` or
  // `shut_down` did earlier.
  ~Driver() {
    shutdown_.cancel();
    tx_ = {};
    thread_.join();
  }
  void send(std::vector<PinnedHandle> batch) {
    ASSERT_TRUE(tx_.send(std::move(batch)).has_value());
  }
  void close() { tx_ = {}; }
  void shut_down() { shutdown_.cancel(); }
  // False means the deadline passed with `run` still going; tests pass a short one to show that it
  // has not ended.
  bool ended(task_kit::Deadline d = task_kit::Deadline::after(60s)) { return ended_.wait(d); }

 private:
  task_kit::Sender<std::vector<PinnedHandle>> tx_;
  task_kit::CancellationToken shutdown_;
  task_kit::CancellationToken ended_;
  std::thread thread_;
};

// The handles share one sender, so requests arrive in the order the drives end, which need not be
// the order of `ids`.
std::vector<PinnedHandle> batch_of(Handles& handles, const std::vector<InstanceId>& ids) {
  std::vector<PinnedHandle> out;
  for (const auto& id : ids) out.push_back(handles.make(id));
  return out;
}

// The VMs are made without an end, so both drives wait in `evicted` until the test finishes them.
// That separates the two conditions for `run` to return: the queue is closed first, and then only
// the drives hold it up.
TEST(Run, DrivesEveryHandleAndEndsOnceTheQueueClosesAndTheDrivesEnded) {
  LogCapture log;
  Handles handles;
  auto runtimes =
      std::make_shared<FakeRuntimes>([](const InstanceId&) { return std::make_shared<FakeVm>(); });
  Driver driver({runtimes, std::make_shared<FakeOutcomes>()});
  const std::vector<InstanceId> ids{InstanceId::new_uuid_v4(), InstanceId::new_uuid_v4()};
  driver.send(batch_of(handles, ids));
  // `obtain` keeps its lock until the VM is stored, so once two calls are counted, `vm(id)` below
  // finds both VMs and not a null pointer.
  ASSERT_TRUE(runtimes->wait_obtained(2));
  driver.close();
  EXPECT_FALSE(driver.ended(task_kit::Deadline::after(20ms)));  // the drives still run
  for (const auto& id : ids) {
    std::static_pointer_cast<FakeVm>(runtimes->vm(id))->finish(end_of(VmEnd::Kind::finished));
  }
  auto got = handles.take(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].mode, UnpinMode::park);
  EXPECT_EQ(got[1].mode, UnpinMode::park);
  EXPECT_TRUE(driver.ended());
  EXPECT_EQ(log.count("pinned channel closed"), 1u);
  // Every drive's thread has let go of what it held (its copy of the context) by then.
  EXPECT_EQ(runtimes.use_count(), 1);
}

// Covers both sides of a shutdown: drives under way are evicted, and batches that arrive later are
// handed back without asking the cache for a VM.
TEST(Run, ShutdownStopsRunningDrivesAndReleasesLateBatchesUnrevived) {
  LogCapture log;
  Handles handles;
  auto runtimes =
      std::make_shared<FakeRuntimes>([](const InstanceId&) { return std::make_shared<FakeVm>(); });
  Driver driver({runtimes, std::make_shared<FakeOutcomes>()});
  driver.send(batch_of(handles, {InstanceId::new_uuid_v4(), InstanceId::new_uuid_v4()}));
  ASSERT_TRUE(runtimes->wait_obtained(2));
  driver.shut_down();
  // The intake must be known to be closed before the late batch is sent, or that batch could still
  // be taken as normal work.
  ASSERT_TRUE(log.wait_for("execution driver shutting down: no more workloads taken"));
  auto stopped = handles.take(2);
  ASSERT_EQ(stopped.size(), 2u);
  EXPECT_EQ(stopped[0].mode, UnpinMode::release);
  EXPECT_EQ(log.count("shutting down: evicting VM"), 2u);

  driver.send(batch_of(
      handles, {InstanceId::new_uuid_v4(), InstanceId::new_uuid_v4(), InstanceId::new_uuid_v4()}));
  auto late = handles.take(3);
  ASSERT_EQ(late.size(), 3u);
  for (const auto& r : late) EXPECT_EQ(r.mode, UnpinMode::release);
  EXPECT_EQ(log.count({"pinned workloads received after the intake closed; releasing", "count=3"}),
            1u);
  // Still the two from before the shutdown: no late instance reached the cache.
  EXPECT_EQ(runtimes->obtained(), 2u);
  EXPECT_FALSE(driver.ended(task_kit::Deadline::after(20ms)));  // the queue is still open
  driver.close();
  EXPECT_TRUE(driver.ended());
}

// `obtain` throws for `broken`, so that drive is left by an exception. Its pin must still come
// back as a release, and the driver has to take the next batch as usual.
TEST(Run, APanickingDriveReleasesItsPinAndRunGoesOn) {
  LogCapture log;
  Handles handles;
  const InstanceId broken = InstanceId::new_uuid_v4(), fine = InstanceId::new_uuid_v4();
  auto runtimes = std::make_shared<FakeRuntimes>([](const InstanceId&) {
    auto vm = std::make_shared<FakeVm>();
    vm->finish(end_of(VmEnd::Kind::finished));
    return vm;
  });
  runtimes->throwing.insert(broken);
  Driver driver({runtimes, std::make_shared<FakeOutcomes>()});
  driver.send(batch_of(handles, {broken}));
  auto first = handles.take(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].mode, UnpinMode::release);
  // Waited for rather than counted, since the request may arrive before the line is logged on
  // another thread.
  ASSERT_TRUE(log.wait_for({"a VM drive panicked", "cache broke"}));
  driver.send(batch_of(handles, {fine}));
  auto second = handles.take(1);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].mode, UnpinMode::park);
  driver.close();
  EXPECT_TRUE(driver.ended());
}

}  // namespace
}  // namespace trelvon::execution_driver
