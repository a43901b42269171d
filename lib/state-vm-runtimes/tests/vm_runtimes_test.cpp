#include <trelvon/backend_pg_test_support/backend_pg_test.hpp>
#include <trelvon/backend_postgres/backend.hpp>
#include <trelvon/fullset_effect_handler/effect_handler.hpp>
#include <trelvon/log/filter.hpp>
#include <trelvon/log/log.hpp>
#include <trelvon/state_vm_runtimes/factory.hpp>
#include <trelvon/vm_codec_msgpack/snapshot.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

namespace trelvon::state_vm_runtimes {
namespace {

using namespace std::chrono_literals;
using backend_postgres::WorkflowVersionId;
using vm_codec_msgpack::MsgPackCodec;
using vm_driver::Error;
using Strings = std::vector<std::string>;

template <typename Id = InstanceId>
Id id(std::uint8_t n) {
  ids::Uuid::Bytes b{};
  b[0] = 1;
  b[15] = n;
  return Id::from_bytes(b).value();
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out = "'\\x";
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out + "'::bytea";
}

// Programs (one function each).
namespace programs {
using namespace vm_bytecode_core;
using vm_instructions_fullset::FullSet;
inline FullSet load_int(std::uint64_t dst, std::int64_t x) {
  return FullSet{vm_instructions_pureset::PureSet{vm_instructions_pureset::LoadConst{
      RegisterId{dst}, vm_compiler_for_ast_old_const_value::ConstValue{x}}}};
}
inline FullSet ret(std::uint64_t src) {
  return FullSet{
      vm_instructions_coreset::CoreSet{vm_instructions_coreset::Return{RegisterId{src}}}};
}
inline FullSet await_(std::uint64_t dst, std::uint64_t src, std::uint64_t resume) {
  return FullSet{vm_instructions_coreset::CoreSet{
      vm_instructions_coreset::Await{RegisterId{dst}, RegisterId{src}, StateId{resume}}}};
}
inline FullSet action(std::uint64_t dst, std::uint64_t resume) {
  return FullSet{vm_instructions_extcallset::ExtCallSet{vm_instructions_extcallset::ActionCall{
      RegisterId{dst}, action_core::ActionRef{"act", std::nullopt, {}}, {}, StateId{resume}}}};
}
inline vm_runtime::Executable of(std::vector<std::vector<FullSet>> states) {
  vm_instructions_fullset::Function fn{{}, 1};
  for (auto& s : states) fn.states.push_back(vm_instructions_fullset::State{std::move(s)});
  return vm_runtime::Executable{{std::move(fn)}};
}
inline FullSet sleep(std::uint64_t dst, std::uint64_t duration, std::uint64_t resume) {
  return FullSet{vm_instructions_extcallset::ExtCallSet{
      vm_instructions_extcallset::Sleep{RegisterId{dst}, RegisterId{duration}, StateId{resume}}}};
}
// x = await act(); return x
inline vm_runtime::Executable one_action() {
  return of({{action(0, 1)}, {await_(0, 0, 2)}, {ret(0)}});
}
// return 7
inline vm_runtime::Executable returns_at_once() {
  return of({{load_int(0, 7), ret(0)}});
}
// await sleep(5); return 7 (two registers)
inline vm_runtime::Executable sleeps_then_returns() {
  auto exe = of({{load_int(0, 5), sleep(1, 0, 1)}, {await_(1, 1, 2)}, {load_int(0, 7), ret(0)}});
  exe.functions[0].num_regs = 2;
  return exe;
}
}  // namespace programs

// Everything the effectors of the test's instances see, and a way to wait for it.
struct Journal {
  std::mutex mutex;
  std::condition_variable changed;
  Strings entries;
  void add(std::string e) {
    {
      std::lock_guard lock(mutex);
      entries.push_back(std::move(e));
    }
    changed.notify_all();
  }
  // Blocks until `entry` has been recorded `times` times.
  void wait_for(const std::string& entry, std::size_t times = 1) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] {
      return std::count(entries.begin(), entries.end(), entry) >= static_cast<long>(times);
    });
  }
  Strings snapshot() {
    std::lock_guard lock(mutex);
    return entries;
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
  get_promise_settlements(std::span<const vm_driver::PromiseStateId> waiting,
                          const task_kit::CancellationToken& token, task_kit::Deadline) override {
    journal->add("waiting for " + std::to_string(waiting.size()));
    token.wait();
    journal->add("cancelled");
    return tl::unexpected(vm_driver::SettleWaitError{vm_driver::SettlerCancelled{}});
  }
};

class VmRuntimesTest : public backend_pg_test_support::BackendPgTest {
 protected:
  void SetUp() override {
    BackendPgTest::SetUp();
    if (HasFatalFailure()) return;
    auto b = snapshot_batcher(*backend_, batcher::Settings{16, 1ms}, shutdown_);
    snapshots_ = std::move(b.handle);
    batcher_task_ = std::thread(std::move(b.run));
    executables_ = std::make_shared<state_vm_executables::ExecutablesCache>(
        state_vm_executables::ExecutablesCache::make(
            300s, state_vm_executables::ExecutablesFactory{*backend_})
            .first);
    cache_.emplace(VmRuntimesCache::make(60s, factory()).first);
  }
  SpawningFactory factory() {
    auto journal = journal_;
    return SpawningFactory{*backend_, executables_,
                           [journal](const InstanceId&) {
                             return Effector{std::make_unique<RecordingHandler>(journal),
                                             std::make_unique<WaitingSettler>(journal)};
                           },
                           std::nullopt, snapshots_};
  }
  void TearDown() override {
    cache_.reset();
    executables_.reset();
    shutdown_.cancel();
    if (batcher_task_.joinable()) batcher_task_.join();
    BackendPgTest::TearDown();
  }

  void exec(const std::string& sql) {
    auto conn = backend_->pool().acquire();
    ASSERT_TRUE(conn.has_value());
    auto r = conn->execute_script(sql.c_str());
    ASSERT_TRUE(r.has_value()) << r.error().message() << "\n" << sql;
  }
  std::optional<std::vector<std::uint8_t>> stored_snapshot(const InstanceId& vm) {
    auto r = backend_->load_for_revive(vm);
    if (!r) return std::nullopt;
    return r->snapshot;
  }
  void store_executable(const WorkflowVersionId& exe_id, const vm_runtime::Executable& exe) {
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(MsgPackCodec{}.encode(bytes, exe).has_value());
    exec(fmt::format(
        "INSERT INTO vm_executables (id, name, version, bytecode) VALUES ('{}', 'wf', '{}', {})",
        exe_id.to_string(), exe_id.to_string(), hex(bytes)));
  }
  // The row a registration writes: the first snapshot of a run of `exe` from its entry function.
  void store_instance(const InstanceId& vm, const WorkflowVersionId& exe_id,
                      const vm_runtime::Executable& exe) {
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
  SnapshotBatcherHandle snapshots_;
  std::thread batcher_task_;
  std::shared_ptr<state_vm_executables::ExecutablesCache> executables_;
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  std::optional<VmRuntimesCache> cache_;
};

std::string end_of(const Evicted& e) {
  if (!e.stopped) return "AlreadyReported";
  return e.stopped->debug();
}

TEST_F(VmRuntimesTest, RevivesAStoredInstanceAndDrivesItToItsFirstEffect) {
  store_executable(id<WorkflowVersionId>(50), programs::one_action());
  store_instance(id(1), id<WorkflowVersionId>(50), programs::one_action());
  const auto registered = stored_snapshot(id(1));

  {
    auto vm = cache_->get(id(1));
    ASSERT_TRUE(vm.has_value()) << vm.error().debug();
    journal_->wait_for("waiting for 1");
    EXPECT_EQ(journal_->snapshot(), (Strings{"handle 0", "waiting for 1"}));
    // The snapshot after the action call is stored: a revival resumes after it.
    auto after = stored_snapshot(id(1));
    ASSERT_TRUE(after.has_value());
    EXPECT_NE(*after, *registered);
    auto state = vm_codec_msgpack::decode_snapshot(MsgPackCodec{}, *after);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->effect_counter, 1u);

    // A second get of a live instance shares its driver.
    auto again = cache_->get(id(1));
    EXPECT_EQ(again->value().get(), vm->value().get());

    vm->value()->cancel();
    EXPECT_EQ(end_of(wait_for_end(*vm)), "Driver(Cancelled)");
    EXPECT_EQ(end_of(wait_for_end(*again)), "AlreadyReported");
  }
  // A cancelled driver's entry goes with its last holder; the next get revives afresh from the
  // stored snapshot: no effect is emitted again, the VM waits for the same promise.
  EXPECT_FALSE(cache_->maps().contains(id(1)));
  auto revived = cache_->get(id(1));
  ASSERT_TRUE(revived.has_value());
  journal_->wait_for("waiting for 1", 2);
  EXPECT_EQ(journal_->snapshot(),
            (Strings{"handle 0", "waiting for 1", "cancelled", "waiting for 1"}));
  revived->value()->cancel();
  EXPECT_EQ(end_of(wait_for_end(*revived)), "Driver(Cancelled)");
}

// Made with `run_on_waiter`, a driver runs on the thread that waits for its end: nothing runs
// before, an interrupt of that wait stops the driver and returns its end, and a driver nobody
// waited for never runs.
TEST_F(VmRuntimesTest, ADriverPreparedToRunOnItsWaiterRunsThereAndItsInterruptStopsIt) {
  store_executable(id<WorkflowVersionId>(56), programs::one_action());
  for (int i = 3; i <= 5; ++i)
    store_instance(id(i), id<WorkflowVersionId>(56), programs::one_action());
  cache_.emplace(VmRuntimesCache::make(60s, factory().run_on_waiter()).first);

  // Obtained, not waited for, dropped: its driver never ran.
  {
    auto unrun = cache_->get(id(5));
    ASSERT_TRUE(unrun.has_value()) << unrun.error().debug();
  }

  auto vm = cache_->get(id(3));
  ASSERT_TRUE(vm.has_value()) << vm.error().debug();
  EXPECT_TRUE(journal_->snapshot().empty()) << "the driver ran before anyone waited";
  task_kit::CancellationToken interrupt;
  std::optional<Evicted> end;
  std::thread waiter([&] { end = vm->value()->evicted(interrupt); });
  journal_->wait_for("waiting for 1");
  // A second waiter queues behind the first.
  auto again = cache_->get(id(3));
  std::optional<Evicted> second;
  std::thread queued([&] { second = wait_for_end(*again); });
  interrupt.cancel();
  waiter.join();
  const bool stopped = end.has_value();
  if (!stopped) vm->value()->cancel();  // lets the queued wait end
  queued.join();
  ASSERT_TRUE(stopped) << "the interrupt gave up the wait instead of stopping the driver";
  EXPECT_EQ(end_of(*end), "Driver(Cancelled)");
  EXPECT_EQ(end_of(*second), "AlreadyReported");
  EXPECT_EQ(journal_->snapshot(), (Strings{"handle 0", "waiting for 1", "cancelled"}));

  // An interrupt cancelled before the driver started gives up the wait; the next wait runs it.
  auto other = cache_->get(id(4));
  ASSERT_TRUE(other.has_value());
  task_kit::CancellationToken already;
  already.cancel();
  EXPECT_FALSE(other->value()->evicted(already).has_value());
  other->value()->cancel();
  EXPECT_EQ(end_of(wait_for_end(*other)), "Driver(Cancelled)");
}

TEST_F(VmRuntimesTest, FinishedInstanceStaysCachedAndReportsItsEndOnce) {
  store_executable(id<WorkflowVersionId>(51), programs::returns_at_once());
  store_instance(id(2), id<WorkflowVersionId>(51), programs::returns_at_once());
  {
    auto vm = cache_->get(id(2));
    ASSERT_TRUE(vm.has_value());
    EXPECT_EQ(end_of(wait_for_end(*vm)), "Driver(NoReadyFramesOrWaitingPromises)");
    vm->value()->cancel();  // after the end: changes nothing
  }
  EXPECT_TRUE(cache_->maps().contains(id(2)));
  auto again = cache_->get(id(2));
  EXPECT_EQ(end_of(wait_for_end(*again)), "AlreadyReported");
  EXPECT_EQ(journal_->snapshot(), (Strings{"handle 0"})) << "no second driver";
}

// A crash between recording the outcome and parking, or a fence racing the finish, leaves a
// runnable row whose snapshot may still hold work the outcome abandoned: the batch read tells
// such an instance apart and the factory revives it as finished, without loading or running
// anything of it; the others are revived from the snapshots the same read returned.
TEST_F(VmRuntimesTest, RevivalsFromABatchReadAndFinishedInstances) {
  store_executable(id<WorkflowVersionId>(52), programs::one_action());
  store_instance(id(3), id<WorkflowVersionId>(52), programs::one_action());
  store_instance(id(4), id<WorkflowVersionId>(52), programs::one_action());
  const backend_postgres::OutcomeItem outcome{
      id(3), backend_postgres::Outcome{backend_postgres::Outcome::Kind::value, {0xc0}}};
  ASSERT_TRUE(backend_->record_outcomes(std::span(&outcome, 1)).has_value());
  auto journal = journal_;
  const SpawningFactory factory{*backend_, executables_,
                                [journal](const InstanceId&) {
                                  return Effector{std::make_unique<RecordingHandler>(journal),
                                                  std::make_unique<WaitingSettler>(journal)};
                                },
                                std::nullopt, snapshots_};
  const std::vector<InstanceId> batch{id(3), id(4), id(9)};
  auto read = backend_->read_for_revival(batch);
  ASSERT_TRUE(read.has_value()) << read.error().debug();
  ASSERT_EQ(read->size(), 3u);
  EXPECT_TRUE((*read)[0].finished);
  EXPECT_FALSE((*read)[0].data.has_value()) << "a finished instance's snapshot is not read";

  auto finished = factory.finished(id(3));
  ASSERT_TRUE(finished.has_value()) << finished.error().debug();
  const Evicted end = (*finished)->evicted();
  ASSERT_TRUE(end.stopped.has_value());
  EXPECT_EQ(end.stopped->debug(), "Driver(Finished)");
  EXPECT_TRUE(ends_instance(*end.stopped)) << "the drive parks it";
  EXPECT_TRUE(journal_->snapshot().empty()) << "no effect of the abandoned work ran";

  auto running = factory.revive(id(4), std::move((*read)[1].data));
  ASSERT_TRUE(running.has_value()) << running.error().debug();
  journal_->wait_for("waiting for 1");
  (*running)->cancel();
  EXPECT_EQ(end_of((*running)->evicted()), "Driver(Cancelled)");

  auto missing = factory.revive(id(9), std::move((*read)[2].data));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().debug().rfind("Load(NotFound", 0), 0u) << missing.error().debug();
}

TEST_F(VmRuntimesTest, RevivalFailures) {
  auto missing = cache_->get(id(3));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().debug(), "Load(NotFound(" + id(3).uuid().to_string() + "))");

  store_instance(id(4), id<WorkflowVersionId>(52), programs::one_action());
  auto no_exe = cache_->get(id(4));
  ASSERT_FALSE(no_exe.has_value());
  EXPECT_EQ(no_exe.error().debug().rfind("ExecutableProvider(Backend(", 0), 0u)
      << no_exe.error().debug();
  EXPECT_FALSE(executables_->maps().contains(id<WorkflowVersionId>(52)));
  EXPECT_FALSE(cache_->maps().contains(id(4)));

  // The executable is read again on the next revival.
  store_executable(id<WorkflowVersionId>(52), programs::one_action());
  auto vm = cache_->get(id(4));
  ASSERT_TRUE(vm.has_value()) << vm.error().debug();
  vm->value()->cancel();
  (void)wait_for_end(*vm);

  exec(
      fmt::format("INSERT INTO vm_runtime_snapshots (vm_id, executable_id, snapshot) VALUES "
                  "('{}', '{}', '\\xc1'::bytea)",
                  id(5).to_string(), id<WorkflowVersionId>(52).to_string()));
  auto garbled = cache_->get(id(5));
  ASSERT_FALSE(garbled.has_value());
  EXPECT_EQ(garbled.error().debug().rfind("Deserialization(", 0), 0u) << garbled.error().debug();
}

TEST_F(VmRuntimesTest, InstancesShareTheirExecutableWhileCached) {
  store_executable(id<WorkflowVersionId>(53), programs::one_action());
  store_instance(id(6), id<WorkflowVersionId>(53), programs::one_action());
  store_instance(id(7), id<WorkflowVersionId>(53), programs::one_action());
  std::optional<VmRuntimeHandle> a{cache_->get(id(6)).value()};
  std::optional<VmRuntimeHandle> b{cache_->get(id(7)).value()};
  EXPECT_EQ(executables_->maps().live_count(), 1u);
  EXPECT_EQ(executables_->maps().idle_count(), 0u);
  journal_->wait_for("waiting for 1", 2);

  // Dropping the last reference of a running driver stops it and releases the executable.
  a->discard_when_released();
  b->discard_when_released();
  a.reset();
  journal_->wait_for("cancelled", 1);
  EXPECT_EQ(executables_->maps().idle_count(), 0u) << "still run by the other instance";
  b.reset();
  journal_->wait_for("cancelled", 2);
  EXPECT_EQ(executables_->maps().idle_count(), 1u);
}

// The node's own effect handler over the real outcome batcher and store: outcomes and sleeps of
// revived instances land in their tables.
TEST_F(VmRuntimesTest, RevivedInstancesWriteTheirSleepsAndOutcomes) {
  task_kit::CancellationToken stop_outcomes;
  auto outcomes =
      workflow_completion::outcome_batcher(*backend_, batcher::Settings{16, 1ms}, stop_outcomes);
  std::thread outcome_task(std::move(outcomes.run));
  struct Unused final : fullset_effect_handler::RequestRecorder,
                        fullset_effect_handler::ActionRequester,
                        fullset_effect_handler::LockRenewal {
    tl::expected<fullset_effect_handler::RecordOutcome, fullset_effect_handler::RequestRecordError>
    record(backend_postgres::ActionCallRequestRecord) override {
      return tl::unexpected(fullset_effect_handler::RequestRecordError::Closed);
    }
    tl::expected<void, fullset_effect_handler::RequestActionCallError> request_action_call(
        const action_core::ActionRef&, const std::vector<vm_value::ReadyValue>&,
        vm_runtime_effect::EffectNumber, vm_runtime_promise_core::PromiseStateId) override {
      return {};
    }
    void track_for_renewal(fullset_effect_handler::HeldLock) override {}
  };
  auto unused = std::make_shared<Unused>();
  auto journal = journal_;
  auto backend = *backend_;
  auto handle = outcomes.handle;
  auto node_cache =
      VmRuntimesCache::make(
          60s, SpawningFactory{*backend_, executables_,
                               [=](const InstanceId& vm) {
                                 return Effector{
                                     std::make_unique<fullset_effect_handler::EffectHandler>(
                                         vm,
                                         fullset_effect_handler::Collaborators{
                                             handle, unused, unused, unused, backend}),
                                     std::make_unique<WaitingSettler>(journal)};
                               },
                               std::nullopt, snapshots_})
          .first;

  store_executable(id<WorkflowVersionId>(55), programs::returns_at_once());
  store_instance(id(10), id<WorkflowVersionId>(55), programs::returns_at_once());
  store_executable(id<WorkflowVersionId>(56), programs::sleeps_then_returns());
  store_instance(id(11), id<WorkflowVersionId>(56), programs::sleeps_then_returns());

  auto done = node_cache.get(id(10));
  ASSERT_TRUE(done.has_value()) << done.error().debug();
  EXPECT_EQ(end_of(wait_for_end(*done)), "Driver(NoReadyFramesOrWaitingPromises)");
  auto conn = backend_->pool().acquire();
  auto rows = conn->query(fmt::format("SELECT encode(result, 'hex') AS v FROM vm_execution_results "
                                      "WHERE vm_id = '{}'",
                                      id(10).to_string())
                              .c_str());
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->text(0, rows->column("v", postgres_pool::oid::text).value()).value(),
            "81a3496e7407");

  auto sleeping = node_cache.get(id(11));
  ASSERT_TRUE(sleeping.has_value()) << sleeping.error().debug();
  journal_->wait_for("waiting for 1");
  auto sleeps =
      conn->query(fmt::format("SELECT (promise_state_id || '/' || effect_number || '/' || "
                              "(wake_at > NOW() + interval '4 seconds'))::text AS v "
                              "FROM sleep_requests WHERE vm_id = '{}'",
                              id(11).to_string())
                      .c_str());
  ASSERT_TRUE(sleeps.has_value());
  ASSERT_EQ(sleeps->size(), 1u);
  EXPECT_EQ(sleeps->text(0, sleeps->column("v", postgres_pool::oid::text).value()).value(),
            "0/0/true");
  sleeping->value()->cancel();
  EXPECT_EQ(end_of(wait_for_end(*sleeping)), "Driver(Cancelled)");

  stop_outcomes.cancel();
  outcome_task.join();
}

TEST_F(VmRuntimesTest, SnapshotBatchNewestWinsAndMissingRowsAreFine) {
  store_executable(id<WorkflowVersionId>(54), programs::one_action());
  store_instance(id(8), id<WorkflowVersionId>(54), programs::one_action());
  std::vector<batcher::Submission<SnapshotItem, SnapshotReply>> batch;
  std::vector<task_kit::OneshotReceiver<SnapshotReply>> replies;
  for (auto [vm, byte] : {std::pair{id(8), 0x01}, std::pair{id(8), 0x02}, std::pair{id(9), 0x03}}) {
    auto [tx, rx] = task_kit::oneshot<SnapshotReply>();
    batch.push_back({SnapshotItem{vm, {static_cast<std::uint8_t>(byte)}}, std::move(tx)});
    replies.push_back(std::move(rx));
  }
  SnapshotStrategy strategy{SnapshotKey{}, {}};
  auto [inputs, pending] = strategy.prepare(std::move(batch));
  ASSERT_EQ(inputs.size(), 2u);
  strategy.deliver(std::move(pending), flush_snapshots(*backend_, std::move(inputs)));
  for (auto& r : replies) EXPECT_TRUE(r.recv().value().has_value());
  EXPECT_EQ(stored_snapshot(id(8)), (std::vector<std::uint8_t>{0x02}));
  EXPECT_FALSE(stored_snapshot(id(9)).has_value()) << "no row is created";
}

// A snapshot statement that gives up on the statement limit is reported with its instance and
// size and counted: the third give-up in a row answers `Unstorable` with the message the run ends
// with. A give-up is one the server cancelled there (here behind a row lock another transaction
// holds) or one whose server process answered neither it nor its cancel (stopped here; a large
// snapshot's statement ends so while the server still reads or writes its bytes), so that the
// pool closed the connection. A batch that gives up is tried again a snapshot at a time, and the
// give-up is charged to the snapshot that outlives the limit alone, the others stored. A stored
// snapshot as large as the one that gave up clears the count, a smaller one (what a revived run
// stores on its way back to the large one) does not; other failures, a server process killed
// under the statement among them, neither count nor clear it.
TEST_F(VmRuntimesTest, SnapshotsThatGiveUpOnTheStatementLimitEndTheRunAfterThreeInARow) {
  store_executable(id<WorkflowVersionId>(57), programs::one_action());
  store_instance(id(12), id<WorkflowVersionId>(57), programs::one_action());
  const auto limited_backend = [&](std::chrono::milliseconds limit) {
    auto pool = postgres_pool::Pool::connect(
        secret_string::SecretString::from_str(db_url()),
        postgres_pool::PoolOptions{
            .max_connections = 1, .statement_timeout = limit, .cancel_timeout = limit});
    EXPECT_TRUE(pool.has_value()) << pool.error().message();
    return backend_postgres::PostgresBackend(std::move(*pool));
  };
  const backend_postgres::PostgresBackend limited = limited_backend(100ms);
  // Killed well inside its limit.
  const backend_postgres::PostgresBackend patient = limited_backend(20s);
  // The server process of the one connection of `backend`'s pool.
  const auto backend_pid = [](const backend_postgres::PostgresBackend& backend) -> pid_t {
    auto conn = backend.pool().acquire();
    auto rows = conn.value().query("SELECT pg_backend_pid()::bigint AS pid");
    return static_cast<pid_t>(
        rows.value().int8(0, rows->column("pid", postgres_pool::oid::int8).value()).value());
  };
  struct FailingBackend {
    tl::expected<std::vector<InstanceId>, backend_postgres::Error> store_snapshots(
        std::span<const SnapshotItem>, std::optional<backend_postgres::NodeId>,
        std::size_t = 0) const {
      return tl::unexpected(backend_postgres::Error(backend_postgres::OutOfRange{"x"}));
    }
  };

  std::vector<std::string> lines;
  std::mutex lines_mutex;
  log::set_filter_for_testing(log::Filter::parse("info").value(), false);
  log::set_sink_for_testing([&](std::string_view line) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(line);
  });
  auto holder = backend_->pool().acquire();
  ASSERT_TRUE(holder.has_value());
  const auto lock_row = [&] {
    ASSERT_TRUE(holder
                    ->execute_script(fmt::format("BEGIN; SELECT 1 FROM vm_runtime_snapshots "
                                                 "WHERE vm_id = '{}' FOR UPDATE",
                                                 id(12).to_string())
                                         .c_str())
                    .has_value());
  };
  const auto unlock_row = [&] { ASSERT_TRUE(holder->execute_script("ROLLBACK").has_value()); };

  SnapshotGiveUps give_ups{StatementLimit{std::chrono::milliseconds(100), "TRELVON_LOCK_TTL_MS"}};
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  enum class Step { Locked, LockedBesideALarger, Unlocked, OtherFailure, Hung, Killed };
  struct Case {
    Step step;
    std::string want;      // "ok", or the failure's kind and message
    std::size_t size = 3;  // of the instance's snapshot
  };
  const std::string unstorable =
      "Unstorable: the workflow's snapshot of 3 bytes could not be stored within the statement "
      "limit of 100 ms (TRELVON_LOCK_TTL_MS)";
  const Case cases[] = {
      {Step::Locked, "Store: "},
      {Step::Locked, "Store: "},
      {Step::Unlocked, "ok"},  // clears the two give-ups
      // The statement of both is tried again one snapshot at a time: the other one is stored,
      // and this one, outliving the limit alone, is the one charged.
      {Step::LockedBesideALarger, "Store: "},
      {Step::Locked, "Store: "},
      {Step::OtherFailure, "Store: "},  // neither counts nor clears
      {Step::Locked, unstorable},
      {Step::Locked, "Store: "},  // counted afresh after the end was answered
      {Step::Killed, "Store: "},  // neither counts nor clears
      {Step::Hung, "Store: "},
      {Step::Hung, unstorable},
      {Step::Locked, "Store: "},
      {Step::Unlocked, "ok", 1},  // smaller: keeps the count
      {Step::Locked, "Store: "},
      {Step::Unlocked, "ok", 2},
      {Step::Locked, unstorable},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    std::vector<SnapshotItem> items{
        SnapshotItem{id(12), std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + c.size)}};
    std::vector<SnapshotReply> out;
    if (c.step == Step::LockedBesideALarger) {
      items.push_back(SnapshotItem{id(13), std::vector<std::uint8_t>(10, 0)});
    }
    const std::size_t submitted = items.size();
    const bool locked = c.step != Step::Unlocked && c.step != Step::OtherFailure;
    if (locked) lock_row();
    if (c.step == Step::OtherFailure) {
      out = flush_snapshots(FailingBackend{}, std::move(items), {}, &give_ups);
    } else if (c.step == Step::Hung) {
      const pid_t pid = backend_pid(limited);
      ASSERT_EQ(::kill(pid, SIGSTOP), 0);
      out = flush_snapshots(limited, std::move(items), {}, &give_ups);
      ASSERT_EQ(::kill(pid, SIGCONT), 0);
    } else if (c.step == Step::Killed) {
      const pid_t pid = backend_pid(patient);
      // Ends the server process once its statement waits for the row.
      std::thread killer([&] {
        auto conn = backend_->pool().acquire();
        ASSERT_TRUE(conn.has_value());
        postgres_pool::Params p;
        p.add_int8(pid);
        for (;;) {
          auto rows = conn->query(
              "SELECT count(*)::bigint AS n FROM pg_stat_activity "
              "WHERE pid = $1::int AND wait_event_type = 'Lock'",
              p);
          ASSERT_TRUE(rows.has_value()) << rows.error().message();
          if (*rows->int8(0, *rows->column("n", postgres_pool::oid::int8)) == 1) break;
          std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(conn->query("SELECT pg_terminate_backend($1::int)", p).has_value());
      });
      out = flush_snapshots(patient, std::move(items), {}, &give_ups);
      killer.join();
    } else {
      out = flush_snapshots(limited, std::move(items), {}, &give_ups);
    }
    if (locked) unlock_row();
    ASSERT_EQ(out.size(), submitted);
    if (c.step == Step::LockedBesideALarger) {
      EXPECT_TRUE(out[1].has_value()) << "the other snapshot is stored";
    }
    EXPECT_EQ(out[0] ? std::string("ok") : debug(out[0].error()) + ": " + out[0].error().message,
              c.want);
  }
  log::set_sink_for_testing(nullptr);
  std::lock_guard lock(lines_mutex);
  std::size_t reported = 0;
  for (const auto& line : lines) {
    if (line.find("a snapshot could not be stored within the statement limit") ==
            std::string::npos ||
        line.find(id(13).to_string()) != std::string::npos) {
      continue;
    }
    ++reported;
    EXPECT_NE(line.find("ERROR"), std::string::npos) << line;
    for (const std::string& part :
         {"vm_id=" + id(12).to_string(), std::string("snapshot_bytes=3"),
          std::string("statement_limit_ms=100"), std::string("setting=TRELVON_LOCK_TTL_MS")}) {
      EXPECT_NE(line.find(part), std::string::npos) << line;
    }
  }
  EXPECT_EQ(reported, 11u) << "one line per give-up";
}

TEST_F(VmRuntimesTest, SnapshotAdapterAnswersStoreAndClosed) {
  struct FailingBackend {
    tl::expected<std::vector<InstanceId>, backend_postgres::Error> store_snapshots(
        std::span<const SnapshotItem>, std::optional<backend_postgres::NodeId>,
        std::size_t = 0) const {
      return tl::unexpected(backend_postgres::Error(backend_postgres::OutOfRange{"x"}));
    }
  };
  auto outputs =
      flush_snapshots(FailingBackend{},
                      std::vector<SnapshotItem>{SnapshotItem{id(1), {}}, SnapshotItem{id(2), {}}});
  ASSERT_EQ(outputs.size(), 2u);
  for (const auto& o : outputs) EXPECT_EQ(debug(o.error().kind), "Store");

  SnapshotAdapter adapter(id(1), snapshots_);
  const std::vector<std::uint8_t> bytes{0x09};
  EXPECT_TRUE(adapter.persist_snapshot(bytes).has_value());
  shutdown_.cancel();
  batcher_task_.join();
  auto closed = adapter.persist_snapshot(bytes);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().debug, "Closed");
}

// Memory that runs out for a batch's statement ends neither the batcher nor the other snapshots
// of the batch: each is stored alone, the one that cannot be is answered OutOfMemory, and its
// adapter throws std::bad_alloc (the driver ends that run with it).
TEST(SnapshotBatcher, MemoryRunningOutFailsOnlyTheSnapshotThatCannotBeStoredAlone) {
  // Throws for a statement over 100 bytes of snapshots together; stores the others.
  struct MemoryCappedBackend {
    std::shared_ptr<std::vector<std::size_t>> statements =
        std::make_shared<std::vector<std::size_t>>();
    tl::expected<std::vector<InstanceId>, backend_postgres::Error> store_snapshots(
        std::span<const SnapshotItem> items, std::optional<backend_postgres::NodeId>,
        std::size_t = 0) const {
      std::size_t bytes = 0;
      for (const auto& item : items) bytes += item.snapshot.size();
      if (bytes > 100) throw std::bad_alloc();
      statements->push_back(items.size());
      return std::vector<InstanceId>{};
    }
  };
  MemoryCappedBackend backend;
  task_kit::CancellationToken stop;
  auto b = snapshot_batcher(backend, batcher::Settings{16, std::chrono::milliseconds(5)}, stop);
  std::thread run([&] { b.run(); });
  // Any two of them are over the cap together, however the intake cuts the batches.
  std::vector<SnapshotItem> items;
  for (std::size_t bytes : {60, 120, 60}) {
    items.push_back(SnapshotItem{id(static_cast<std::uint8_t>(items.size() + 1)),
                                 std::vector<std::uint8_t>(bytes, 0x01)});
  }
  auto replies = b.handle.submit_all(std::move(items));
  ASSERT_EQ(replies.size(), 3u);
  std::vector<std::string> shown;
  for (const auto& r : replies) {
    shown.push_back(!r ? "BatcherClosed" : *r ? "ok" : debug(r->error().kind));
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"ok", "OutOfMemory", "ok"}));
  EXPECT_EQ(*backend.statements, (std::vector<std::size_t>{1, 1}));

  SnapshotAdapter fits(id(7), b.handle);
  EXPECT_TRUE(fits.persist_snapshot(std::vector<std::uint8_t>(10, 0)).has_value());
  SnapshotAdapter too_large(id(8), b.handle);
  EXPECT_THROW((void)too_large.persist_snapshot(std::vector<std::uint8_t>(200, 0)), std::bad_alloc);
  stop.cancel();
  run.join();
}

}  // namespace
}  // namespace trelvon::state_vm_runtimes
