/*
 * Runs the cached VM adapter against a real Postgres backend: a test writes an executable and a
 * first snapshot as rows, obtains the instance through the cache, and reads the end its driver
 * reports. The effectors given to each revived VM write to a shared journal, which lets a test
 * wait until the VM has reached a certain point instead of sleeping. Their settler settles no
 * promise, so a program that awaits a sleep stays put until it is cancelled. The mapping of driver
 * ends is also checked alone, from hand-made values and without a database.
 */
#include <trelvon/backend_pg_test_support/backend_pg_test.hpp>
#include <trelvon/backend_postgres/backend.hpp>
#include <trelvon/execution_vm_runtimes/cached_vm_runtimes.hpp>
#include <trelvon/postgres_pool/pool.hpp>
#include <trelvon/vm_codec_msgpack/snapshot.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace trelvon::execution_vm_runtimes {
namespace {

using namespace std::chrono_literals;
using backend_postgres::InstanceId;
using backend_postgres::WorkflowVersionId;
using execution_driver::VmEnd;
using state_vm_runtimes::Effector;
using state_vm_runtimes::SpawningFactory;
using state_vm_runtimes::VmRuntimesCache;
using vm_codec_msgpack::MsgPackCodec;

// Ids depend only on n, so a test can name the same row twice. id(1) and id<WorkflowVersionId>(1)
// have equal bytes but different types, so they cannot be mixed up in a call.
template <typename Id = InstanceId>
Id id(std::uint8_t n) {
  ids::Uuid::Bytes b{};
  b[0] = 2;
  b[15] = n;
  return Id::from_bytes(b).value();
}

// Builds a Postgres bytea literal to be pasted into SQL text: the bytes 2 and 255 become
// '\x02ff'::bytea, and an empty vector becomes '\x'::bytea. Two digits per byte are required,
// hence the zero padding.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out = "'\\x";
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out + "'::bytea";
}

namespace programs {
using namespace vm_bytecode_core;
using vm_instructions_fullset::FullSet;
FullSet load_int(std::uint64_t dst, std::int64_t x) {
  return FullSet{vm_instructions_pureset::PureSet{vm_instructions_pureset::LoadConst{
      RegisterId{dst}, vm_compiler_for_ast_old_const_value::ConstValue{x}}}};
}
FullSet ret(std::uint64_t src) {
  return FullSet{
      vm_instructions_coreset::CoreSet{vm_instructions_coreset::Return{RegisterId{src}}}};
}
FullSet await_(std::uint64_t dst, std::uint64_t src, std::uint64_t resume) {
  return FullSet{vm_instructions_coreset::CoreSet{
      vm_instructions_coreset::Await{RegisterId{dst}, RegisterId{src}, StateId{resume}}}};
}
FullSet sleep(std::uint64_t dst, std::uint64_t duration, std::uint64_t resume) {
  return FullSet{vm_instructions_extcallset::ExtCallSet{
      vm_instructions_extcallset::Sleep{RegisterId{dst}, RegisterId{duration}, StateId{resume}}}};
}
// Wraps the states into an executable with one function, which is therefore function 0, the entry
// point that store_instance calls. A state's position in the list is the number that sleep and
// await_ name as their resume state. regs has to cover the highest register used: sleeps uses 0
// and 1, so it passes 2.
vm_runtime::Executable of(std::vector<std::vector<FullSet>> states, std::uint64_t regs) {
  vm_instructions_fullset::Function fn{{}, regs};
  for (auto& s : states) fn.states.push_back(vm_instructions_fullset::State{std::move(s)});
  return vm_runtime::Executable{{std::move(fn)}};
}
// return 7
vm_runtime::Executable returns_at_once() {
  return of({{load_int(0, 7), ret(0)}}, 1);
}
// await sleep(n); return 7
vm_runtime::Executable sleeps(std::int64_t n) {
  // State 0 puts n in register 0 and starts the sleep, with its promise going to register 1; state
  // 1 awaits that register; state 2 overwrites register 0 with 7 and returns it.
  return of({{load_int(0, n), sleep(1, 0, 1)}, {await_(1, 1, 2)}, {load_int(0, 7), ret(0)}}, 2);
}
}  // namespace programs

// What the effectors of the test's instances saw.
struct Journal {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> entries;
  void add(std::string e) {
    {
      std::lock_guard lock(mutex);
      entries.push_back(std::move(e));
    }
    // Notified after the lock is released, so a woken waiter does not run straight into a held
    // mutex.
    changed.notify_all();
  }
  // Counts all entries since the journal was made, not just those added after the call, so waiting
  // for a second occurrence needs times = 2. There is no time limit: an entry that never arrives
  // blocks the test.
  void wait_for(const std::string& entry, std::size_t times = 1) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] {
      return std::count(entries.begin(), entries.end(), entry) >= static_cast<long>(times);
    });
  }
};

struct RecordingHandler final : vm_driver::EffectHandler {
  std::shared_ptr<Journal> journal;
  explicit RecordingHandler(std::shared_ptr<Journal> j) : journal(std::move(j)) {}
  tl::expected<vm_driver::EffectHandled, vm_driver::CauseError> handle_effect(
      vm_driver::EmittedEffect e) override {
    journal->add("handle " + std::to_string(e.number.value));
    return vm_driver::EffectHandled{};
  }
};

// Never settles anything: waits until the driver is cancelled.
struct WaitingSettler final : vm_driver::PromiseSettler {
  std::shared_ptr<Journal> journal;
  explicit WaitingSettler(std::shared_ptr<Journal> j) : journal(std::move(j)) {}
  tl::expected<std::vector<vm_driver::PromiseSettlement>, vm_driver::SettleWaitError>
  get_promise_settlements(std::span<const vm_driver::PromiseStateId>,
                          const task_kit::CancellationToken& token, task_kit::Deadline) override {
    // Recorded before blocking, so a test that sees this entry knows the VM has run up to its
    // await. The deadline is ignored; only the token ends the wait.
    journal->add("waiting");
    (void)token.wait();
    return tl::unexpected(vm_driver::SettleWaitError{vm_driver::SettlerCancelled{}});
  }
};

class CachedVmRuntimesTest : public backend_pg_test_support::BackendPgTest {
 protected:
  void SetUp() override {
    BackendPgTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so it has to be checked
    // here before backend_ is used.
    if (HasFatalFailure()) return;
    auto b = state_vm_runtimes::snapshot_batcher(*backend_, batcher::Settings{16, 1ms}, shutdown_);
    snapshots_ = std::move(b.handle);
    batcher_task_ = std::thread(std::move(b.run));
    executables_ = std::make_shared<state_vm_executables::ExecutablesCache>(
        state_vm_executables::ExecutablesCache::make(
            300s, state_vm_executables::ExecutablesFactory{*backend_})
            .first);
    // The factory's callback captures this local copy rather than the fixture, so each effector
    // shares ownership of the journal.
    auto journal = journal_;
    cache_ = std::make_shared<VmRuntimesCache>(
        VmRuntimesCache::make(
            60s, SpawningFactory{*backend_, executables_,
                                 [journal](const InstanceId&) {
                                   return Effector{std::make_unique<RecordingHandler>(journal),
                                                   std::make_unique<WaitingSettler>(journal)};
                                 },
                                 std::nullopt, *snapshots_})
            .first);
    runtimes_.emplace(cache_);
  }
  // Goes from users to what they use. The adapter shares the cache, so it is reset first; the
  // batcher's handle is given up before the batcher is told to stop; and the thread is joined
  // before the base class takes down the backend. The thread is not joinable when SetUp returned
  // early.
  void TearDown() override {
    runtimes_.reset();
    cache_.reset();
    executables_.reset();
    snapshots_.reset();
    shutdown_.cancel();
    if (batcher_task_.joinable()) batcher_task_.join();
    BackendPgTest::TearDown();
  }

  // The assertions return from this helper only: the calling code goes on after a failure, with
  // the test already marked as failed.
  void exec(const std::string& sql) {
    auto conn = backend_->pool().acquire();
    ASSERT_TRUE(conn.has_value());
    auto r = conn->execute_script(sql.c_str());
    ASSERT_TRUE(r.has_value()) << r.error().message() << "\n" << sql;
  }
  // The rows a registration writes: the executable and the first snapshot of a run of it.
  void store_instance(const InstanceId& vm, const WorkflowVersionId& exe_id,
                      const vm_runtime::Executable& exe) {
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(MsgPackCodec{}.encode(bytes, exe).has_value());
    // The conflict clause lets several instances share one executable id; the row stored first
    // stays.
    exec(fmt::format(
        "INSERT INTO vm_executables (id, name, version, bytecode) VALUES ('{}', 'wf', '{}', {}) "
        "ON CONFLICT DO NOTHING",
        exe_id.to_string(), exe_id.to_string(), hex(bytes)));
    // The runtime is created but not stepped, so the stored snapshot is the state before the first
    // instruction and a revived instance starts from the beginning.
    auto rt = vm_runtime::Runtime::with_custom_entrypoint(
        std::make_shared<const vm_runtime::Executable>(exe),
        vm_runtime_callspec::CallSpec{vm_bytecode_core::FunctionId{0}, {}});
    ASSERT_TRUE(rt.has_value());
    std::vector<std::uint8_t> snapshot;
    ASSERT_TRUE(
        vm_codec_msgpack::encode_snapshot(MsgPackCodec{}, snapshot, rt->state()).has_value());
    exec(fmt::format(
        "INSERT INTO vm_runtime_snapshots (vm_id, executable_id, snapshot) VALUES ('{}', '{}', {})",
        vm.to_string(), exe_id.to_string(), hex(snapshot)));
  }

  task_kit::CancellationToken shutdown_;
  std::optional<state_vm_runtimes::SnapshotBatcherHandle> snapshots_;
  std::thread batcher_task_;
  std::shared_ptr<state_vm_executables::ExecutablesCache> executables_;
  std::shared_ptr<VmRuntimesCache> cache_;
  std::optional<CachedVmRuntimes<>> runtimes_;
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  // Not cancelled by any test, so a wait given this token returns only with an end.
  task_kit::CancellationToken never_;
};

TEST_F(CachedVmRuntimesTest, RevivedInstanceRunsToItsEnd) {
  store_instance(id(1), id<WorkflowVersionId>(1), programs::returns_at_once());
  auto vm = runtimes_->obtain(id(1));
  ASSERT_TRUE(vm.has_value()) << vm.error().debug();
  ASSERT_NE(vm->guard, nullptr);
  auto end = vm->vm->evicted(never_);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->debug(), "Finished");
  // Every later caller learns that the end was handed out already.
  EXPECT_EQ(vm->vm->evicted(never_)->debug(), "AlreadyReported");
}

// The program is the one that sleeps in the next test; the duration of 0 is what makes it fail
// with a step error here.
TEST_F(CachedVmRuntimesTest, StepErrorCarriesTheDriversText) {
  store_instance(id(2), id<WorkflowVersionId>(2), programs::sleeps(0));
  auto vm = runtimes_->obtain(id(2));
  ASSERT_TRUE(vm.has_value()) << vm.error().debug();
  auto end = vm->vm->evicted(never_);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->kind, VmEnd::Kind::step_error) << end->debug();
  EXPECT_FALSE(end->detail.empty());
}

TEST_F(CachedVmRuntimesTest, InterruptedWaitKeepsTheEndAndCancelStopsTheVm) {
  store_instance(id(3), id<WorkflowVersionId>(3), programs::sleeps(60'000));
  auto vm = runtimes_->obtain(id(3));
  ASSERT_TRUE(vm.has_value()) << vm.error().debug();
  // Once the VM is at its await, nothing but a cancel can end it, so the interrupted waits below
  // cannot come back with an end instead.
  journal_->wait_for("waiting");
  task_kit::CancellationToken interrupt;
  interrupt.cancel();
  EXPECT_FALSE(vm->vm->evicted(interrupt).has_value());
  // A wait that is interrupted while it waits gives up as well.
  task_kit::CancellationToken later;
  // The cancel may land before or during the wait; both must give nullopt, so the race does not
  // affect the result.
  std::thread canceller([&] { later.cancel(); });
  EXPECT_FALSE(vm->vm->evicted(later).has_value());
  canceller.join();

  vm->vm->cancel();
  auto end = vm->vm->evicted(never_);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->debug(), "Cancelled");

  // The entry is dropped with the last holder: the next obtain revives the stored row afresh.
  auto first = vm->vm;
  // Drops the guard, but the copy in first still shares the handle. The entry is released only by
  // the reset that follows.
  vm = {};
  first.reset();
  auto again = runtimes_->obtain(id(3));
  ASSERT_TRUE(again.has_value()) << again.error().debug();
  // The first "waiting" came from the cancelled run; a second one shows that a new driver was
  // started from the stored row.
  journal_->wait_for("waiting", 2);
  again->vm->cancel();
  EXPECT_EQ(again->vm->evicted(never_)->debug(), "Cancelled");
}

// Nothing is stored for id 9, so the load itself fails. rfind with position 0 matches only at the
// start, which makes both checks prefix tests.
TEST_F(CachedVmRuntimesTest, MissingRowIsARevivalError) {
  auto vm = runtimes_->obtain(id(9));
  ASSERT_FALSE(vm.has_value());
  EXPECT_EQ(vm.error().detail.rfind("Load(", 0), 0u) << vm.error().detail;
  EXPECT_EQ(vm.error().message().rfind("failed to revive vm: Load(", 0), 0u);
}

TEST(VmEndOf, DriverEnds) {
  using state_vm_runtimes::DriverEnd;
  using state_vm_runtimes::Evicted;
  using K = vm_driver::Error::Kind;
  struct Case {
    std::string name;
    Evicted evicted;
    std::string expected;
  };
  // Wraps an error kind the way a stopped driver reports it. A default-made Evicted, as in the
  // last case, has no stopped value and stands for an end already taken.
  auto driver = [](K kind, std::string cause = {}) {
    return Evicted{DriverEnd{DriverEnd::Driver{vm_driver::Error::of(kind, std::move(cause))}}};
  };
  const Case cases[] = {
      {"no ready frames", driver(K::NoReadyFramesOrWaitingPromises), "Finished"},
      {"finished", driver(K::Finished), "Finished"},
      {"step", driver(K::Step, "Execution(x)"), "StepError(\"Execution(x)\")"},
      {"cancelled", driver(K::Cancelled), "Cancelled"},
      {"snapshot store", driver(K::SnapshotPersistence, "Store"),
       "Failed(Driver(SnapshotPersistence(Store)))"},
      {"taken before", Evicted{}, "AlreadyReported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vm_end_of(c.evicted).debug(), c.expected);
  }
}

}  // namespace
}  // namespace trelvon::execution_vm_runtimes
