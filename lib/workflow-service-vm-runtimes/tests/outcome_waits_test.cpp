// OutcomeWaits against a real database, its ticks driven by a manual clock: one statement per
// tick however many wait, waits polled at their own intervals (a new one at the next tick), the
// existence check once, answers handed to workers, and every way a wait ends (outcome, failure,
// given up, stop) leaving nothing behind.
#include <trelvon/workflow_service_vm_runtimes/outcome_waits.hpp>

#include <trelvon/msgpack/hex.hpp>
#include <trelvon/pg_test_support/test_database.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace trelvon::workflow_service_vm_runtimes {
namespace {

namespace pg = postgres_pool;
using namespace std::chrono_literals;
using vm_value::ReadyValue;

constexpr task_kit::Duration tick = 100ms;

// How one wait ended, as its waiter saw it.
struct Ending {
  std::mutex mutex;
  std::optional<Outcome> outcome;
  std::optional<std::string> failure;
  int calls = 0;          // answer and fail calls together
  bool released = false;  // the waiter was destroyed
  std::atomic<bool> gone{false};
};

class RecordingWaiter final : public OutcomeWaiter {
 public:
  explicit RecordingWaiter(std::shared_ptr<Ending> ending) : ending_(std::move(ending)) {}
  ~RecordingWaiter() override {
    std::lock_guard lock(ending_->mutex);
    ending_->released = true;
  }
  void answer(const Outcome& outcome) override {
    std::lock_guard lock(ending_->mutex);
    ending_->outcome = outcome;
    ++ending_->calls;
  }
  void fail(const WaitForOutcomeError& error) override {
    std::lock_guard lock(ending_->mutex);
    ending_->failure = error.message();
    ++ending_->calls;
  }
  bool given_up() const override { return ending_->gone.load(); }

 private:
  std::shared_ptr<Ending> ending_;
};

// Waits (on the real clock, up to 30 s) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 30000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

class OutcomeWaitsTest : public pg_test_support::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    auto pool = pg::Pool::connect(secret_string::SecretString::from_str(db_url()),
                                  pg::PoolOptions{.max_connections = 2});
    ASSERT_TRUE(pool) << pool.error().message();
    pool_.emplace(*pool);
    Bytes blob;
    ASSERT_TRUE(MsgPackCodec{}.encode(blob, ReadyValue::from_int(7)));
    seven_ = blob;
  }

  std::unique_ptr<OutcomeWaits> start(std::size_t max_keys = 10000,
                                      task_kit::WorkerPool* workers = nullptr,
                                      std::size_t answer_slice = 64) {
    auto waits = OutcomeWaits::start(OutcomePollingService{PostgresBackend{*pool_}, MsgPackCodec{}},
                                     {.tick = tick,
                                      .max_keys = max_keys,
                                      .clock = &clock_,
                                      .workers = workers,
                                      .answer_slice = answer_slice});
    EXPECT_TRUE(waits);
    return waits ? std::move(*waits) : nullptr;
  }

  void run(const char* sql, const pg::Params& params = {}) {
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    auto rows = conn->query(sql, params);
    ASSERT_TRUE(rows) << rows.error().message();
  }

  static std::vector<pg::Uuid> uuids(const std::vector<InstanceId>& ids) {
    std::vector<pg::Uuid> out;
    for (const auto& id : ids) out.push_back(backend_postgres::to_uuid(id));
    return out;
  }

  // `n` instances with a snapshot row and no outcome.
  std::vector<InstanceId> registered(std::size_t n) {
    std::vector<InstanceId> ids;
    for (std::size_t i = 0; i < n; ++i) ids.push_back(InstanceId::new_uuid_v4());
    run("INSERT INTO vm_runtime_snapshots (vm_id, executable_id, snapshot) "
        "SELECT unnest($1::uuid[]), gen_random_uuid(), '\\x00'::bytea",
        pg::Params{}.add_uuid_array(uuids(ids)));
    return ids;
  }

  void store(const std::vector<InstanceId>& ids, const Bytes& blob, const char* column = "result") {
    const std::string sql = std::string("INSERT INTO vm_execution_results (vm_id, ") + column +
                            ") SELECT unnest($1::uuid[]), $2";
    run(sql.c_str(), pg::Params{}.add_uuid_array(uuids(ids)).add_bytea(blob));
  }

  static std::shared_ptr<Ending> add(OutcomeWaits& waits, InstanceId id,
                                     task_kit::Duration interval = tick) {
    auto ending = std::make_shared<Ending>();
    waits.add(id, interval, std::make_unique<RecordingWaiter>(ending));
    return ending;
  }

  // Until every wait added so far has had its first poll and no round runs.
  static void settle(const OutcomeWaits& waits) {
    ASSERT_TRUE(eventually([&] {
      const auto c = waits.counts();
      return c.unpolled == 0 && !c.in_round;
    }));
  }

  // Moves the clock one tick on and waits until the poll thread has finished that tick.
  void next_tick(const OutcomeWaits& waits) {
    const auto ticks = waits.counts().ticks;
    clock_.advance(tick);
    ASSERT_TRUE(eventually([&] {
      const auto c = waits.counts();
      return c.ticks > ticks && !c.in_round;
    }));
  }

  static bool ended(const std::shared_ptr<Ending>& e) {
    std::lock_guard lock(e->mutex);
    return e->released;
  }

  task_kit::ManualClock clock_;
  std::optional<pg::Pool> pool_;
  Bytes seven_;
};

TEST_F(OutcomeWaitsTest, ManyWaitsCostOneStatementPerTickAndAllGetTheirOutcome) {
  struct Case {
    std::string name;
    std::size_t max_keys;
    std::uint64_t per_tick;  // poll statements per tick
  };
  const Case cases[] = {
      {"one statement for all", 10000, 1},
      {"at most 300 instances per statement", 300, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto waits = start(c.max_keys);
    const auto ids = registered(1000);
    std::vector<std::shared_ptr<Ending>> endings;
    for (const auto& id : ids) endings.push_back(add(*waits, id));
    settle(*waits);
    // New waits were polled together as they came, each round with its existence check.
    const auto first = waits->counts();
    EXPECT_LE(first.statements, 2 * c.per_tick * first.rounds);
    EXPECT_EQ(first.waits, 1000u);

    for (std::uint64_t t = 1; t <= 10; ++t) {
      next_tick(*waits);
      EXPECT_EQ(waits->counts().statements - first.statements, t * c.per_tick);
    }
    store(ids, seven_);
    next_tick(*waits);
    EXPECT_EQ(waits->counts().statements - first.statements, 11 * c.per_tick);
    EXPECT_EQ(waits->counts().waits, 0u);
    for (const auto& e : endings) {
      std::lock_guard lock(e->mutex);
      ASSERT_TRUE(e->outcome);
      EXPECT_EQ(std::get<ReadyValue>(*e->outcome), ReadyValue::from_int(7));
      EXPECT_EQ(e->calls, 1);
      EXPECT_TRUE(e->released);
    }
  }
}

TEST_F(OutcomeWaitsTest, ANewWaitIsAnsweredAtOnceWhenItCan) {
  const MsgPackCodec codec;
  Bytes exception_blob;
  ASSERT_TRUE(codec.encode(exception_blob, OutcomeException{"ValueError", ReadyValue::none()}));
  struct Case {
    std::string name;
    std::function<InstanceId()> prepare;
    std::uint64_t statements;
    std::optional<Outcome> outcome;
    std::string failure_prefix;  // when no outcome
  };
  const Case cases[] = {
      {"value stored before the wait: no existence check",
       [&] {
         const auto ids = registered(1);
         store(ids, seven_);
         return ids[0];
       },
       1, Outcome{ReadyValue::from_int(7)}, ""},
      {"exception stored, snapshot row gone",
       [&] {
         const InstanceId id = InstanceId::new_uuid_v4();
         store({id}, exception_blob, "error");
         return id;
       },
       1, Outcome{OutcomeException{"ValueError", ReadyValue::none()}}, ""},
      {"unknown instance", [&] { return InstanceId::new_uuid_v4(); }, 2, std::nullopt,
       "instance not found"},
      {"stored blob that does not decode",
       [&] {
         const auto ids = registered(1);
         store(ids, msgpack::from_hex("c1"));
         return ids[0];
       },
       1, std::nullopt, "deserialize outcome: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto waits = start();
    const auto ending = add(*waits, c.prepare());
    // No tick: the first poll runs as the wait arrives.
    ASSERT_TRUE(eventually([&] { return ended(ending); }));
    EXPECT_EQ(waits->counts().ticks, 0u);
    EXPECT_EQ(waits->counts().statements, c.statements);
    std::lock_guard lock(ending->mutex);
    EXPECT_EQ(ending->calls, 1);
    if (c.outcome) {
      ASSERT_TRUE(ending->outcome);
      EXPECT_EQ(*ending->outcome, *c.outcome);
    } else {
      ASSERT_TRUE(ending->failure);
      EXPECT_EQ(ending->failure->rfind(c.failure_prefix, 0), 0u) << *ending->failure;
    }
  }
}

TEST_F(OutcomeWaitsTest, AWaitIsPolledAtItsOwnIntervalAndCheckedOnce) {
  auto waits = start();
  const auto ids = registered(2);
  const auto slow = add(*waits, ids[0], 250ms);
  settle(*waits);
  EXPECT_EQ(waits->counts().statements, 2u);  // the poll and the existence check
  // Once checked, the instance's snapshot row may go: the wait never ends as not found.
  run("DELETE FROM vm_runtime_snapshots WHERE vm_id = $1",
      pg::Params{}.add_uuid(backend_postgres::to_uuid(ids[0])));
  // 250 ms rounded up to the 100 ms ticks: polled at the third and the sixth tick.
  const std::uint64_t expected[] = {2, 2, 3, 3, 3, 4};
  for (std::uint64_t statements : expected) {
    next_tick(*waits);
    EXPECT_EQ(waits->counts().statements, statements);
  }
  EXPECT_FALSE(ended(slow));

  // A second wait at the floor is polled at every tick; when both are due they share one
  // statement.
  const auto fast = add(*waits, ids[1]);
  settle(*waits);
  EXPECT_EQ(waits->counts().statements, 6u);
  const std::uint64_t both[] = {7, 8, 9, 10, 11, 12};  // one poll per tick for both
  for (std::uint64_t statements : both) {
    next_tick(*waits);
    EXPECT_EQ(waits->counts().statements, statements);
  }
  // The slow wait was last polled at the twelfth tick: its next poll is at the fifteenth.
  store(ids, seven_);
  next_tick(*waits);
  EXPECT_TRUE(ended(fast));
  next_tick(*waits);
  EXPECT_FALSE(ended(slow));
  next_tick(*waits);
  EXPECT_TRUE(ended(slow));
  EXPECT_EQ(waits->counts().waits, 0u);
}

TEST_F(OutcomeWaitsTest, ANewWaitBetweenTicksIsPolledAgainAtTheNextTick) {
  auto waits = start();
  const auto ids = registered(2);
  const auto first = add(*waits, ids[0]);  // the ticks' grid starts here
  settle(*waits);
  clock_.advance(tick / 2);
  const auto late = add(*waits, ids[1]);
  settle(*waits);
  EXPECT_EQ(waits->counts().ticks, 0u);
  store({ids[1]}, seven_);
  // Half a tick after its first poll, the wait is polled with every other wait at the floor.
  next_tick(*waits);
  EXPECT_TRUE(ended(late));
  EXPECT_FALSE(ended(first));
  EXPECT_EQ(waits->counts().waits, 1u);
}

TEST_F(OutcomeWaitsTest, TheWaitsARoundEndsAreAnsweredOnTheWorkersInSlices) {
  struct Case {
    std::string name;
    bool workers_stopped;  // the pool refuses the jobs: the poll thread answers
  };
  const Case cases[] = {{"on the workers", false}, {"workers stopped", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = task_kit::WorkerPool::start({.threads = 1, .name = "answers"});
    ASSERT_TRUE(pool);
    // The only worker is held until `release`: the answers queue behind it.
    std::mutex hold;
    std::unique_lock release(hold);
    if (c.workers_stopped) {
      (*pool)->stop();
    } else {
      ASSERT_TRUE((*pool)->submit([&] { std::lock_guard held(hold); }));
    }
    auto waits = start(10000, pool->get(), 3);
    const auto ids = registered(10);
    store(ids, seven_);
    std::vector<std::shared_ptr<Ending>> endings;
    for (const auto& id : ids) endings.push_back(add(*waits, id));
    ASSERT_TRUE(
        eventually([&] { return waits->counts().waits == 0 && !waits->counts().in_round; }));
    // The rounds are over and their maps gone; the held worker has answered nothing yet.
    for (const auto& e : endings) EXPECT_EQ(ended(e), c.workers_stopped);
    release.unlock();
    for (const auto& e : endings) {
      ASSERT_TRUE(eventually([&] { return ended(e); }));
      std::lock_guard lock(e->mutex);
      ASSERT_TRUE(e->outcome);
      EXPECT_EQ(std::get<ReadyValue>(*e->outcome), ReadyValue::from_int(7));
      EXPECT_EQ(e->calls, 1);
    }
    waits->stop();
    (*pool)->stop();
  }
}

TEST_F(OutcomeWaitsTest, GivenUpWaitsEndAtTheNextTickAndStopFailsTheRest) {
  auto waits = start();
  const auto ids = registered(2);
  // A wait whose next poll is far away still ends at the next tick once given up.
  const auto far = add(*waits, ids[0], std::chrono::hours(24 * 365));
  const auto kept = add(*waits, ids[1], std::chrono::hours(24 * 365));
  settle(*waits);
  const auto before = waits->counts().statements;
  far->gone = true;
  next_tick(*waits);
  EXPECT_TRUE(ended(far));
  {
    std::lock_guard lock(far->mutex);
    EXPECT_EQ(far->calls, 0);  // dropped unanswered
  }
  EXPECT_EQ(waits->counts().waits, 1u);
  EXPECT_EQ(waits->counts().statements, before);  // nothing was due

  waits->stop();
  {
    std::lock_guard lock(kept->mutex);
    ASSERT_TRUE(kept->failure);
    EXPECT_EQ(*kept->failure, "stopped");
    EXPECT_TRUE(kept->released);
  }
  EXPECT_EQ(waits->counts().waits, 0u);
  // After the stop a new wait fails at once, on the caller's thread.
  const auto late = add(*waits, ids[0]);
  std::lock_guard lock(late->mutex);
  EXPECT_EQ(late->failure, std::optional<std::string>{"stopped"});
  EXPECT_TRUE(late->released);
}

TEST_F(OutcomeWaitsTest, AFailedStatementFailsTheWaitsItPolled) {
  auto other = pg::Pool::connect(secret_string::SecretString::from_str(db_url()));
  ASSERT_TRUE(other);
  other->close();
  auto waits = OutcomeWaits::start(OutcomePollingService{PostgresBackend{*other}, MsgPackCodec{}},
                                   {.tick = tick, .clock = &clock_});
  ASSERT_TRUE(waits);
  const auto ids = registered(2);
  const auto a = add(**waits, ids[0]);
  const auto b = add(**waits, ids[1]);
  ASSERT_TRUE(eventually([&] { return ended(a) && ended(b); }));
  for (const auto& e : {a, b}) {
    std::lock_guard lock(e->mutex);
    ASSERT_TRUE(e->failure);
    EXPECT_EQ(*e->failure, "poll outcome: Database(" + pg::Error::pool_closed().debug() + ")");
  }
}

// A statement that gave up waiting for a lock held elsewhere took no effect: its waits stay and
// are polled again at the next tick, and end as usual once the lock is gone.
TEST_F(OutcomeWaitsTest, AStatementThatGaveUpIsSentAgainAtTheNextTick) {
  struct Case {
    const char* statement;  // the one that meets the lock
    const char* locked;     // the table held under ACCESS EXCLUSIVE
    bool stored;            // the outcome is stored before the wait begins
  };
  const Case cases[] = {
      {"poll", "vm_execution_results", true},
      {"existence check", "vm_runtime_snapshots", false},
  };
  auto bounded = pg::Pool::connect(
      secret_string::SecretString::from_str(db_url()),
      pg::PoolOptions{.max_connections = 2, .lock_timeout = std::chrono::milliseconds(100)});
  ASSERT_TRUE(bounded) << bounded.error().message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    auto waits =
        OutcomeWaits::start(OutcomePollingService{PostgresBackend{*bounded}, MsgPackCodec{}},
                            {.tick = tick, .clock = &clock_});
    ASSERT_TRUE(waits);
    const auto ids = registered(1);
    if (c.stored) store(ids, seven_);
    auto holder = pg::Pool::connect(secret_string::SecretString::from_str(db_url()),
                                    pg::PoolOptions{.max_connections = 1});
    ASSERT_TRUE(holder);
    auto held = holder->acquire();
    ASSERT_TRUE(held);
    const std::string lock =
        std::string("BEGIN; LOCK TABLE ") + c.locked + " IN ACCESS EXCLUSIVE MODE";
    ASSERT_TRUE(held->execute_script(lock.c_str()));

    const auto wait = add(**waits, ids[0]);
    settle(**waits);
    next_tick(**waits);
    next_tick(**waits);
    EXPECT_FALSE(ended(wait));
    EXPECT_EQ((*waits)->counts().waits, 1u);

    ASSERT_TRUE(held->execute_script("ROLLBACK"));
    next_tick(**waits);
    if (!c.stored) {
      EXPECT_FALSE(ended(wait));  // found, still running
      store(ids, seven_);
      next_tick(**waits);
    }
    ASSERT_TRUE(ended(wait));
    std::lock_guard guard(wait->mutex);
    EXPECT_FALSE(wait->failure) << *wait->failure;
    ASSERT_TRUE(wait->outcome);
    EXPECT_EQ(wait->calls, 1);
  }
}

// Waits whose outcomes together are more than one statement carries: a round polls them in
// statements of at most `max_bytes` of outcomes, each starting after the last one the statement
// before read, and all are answered in that round. A statement cancelled at its time limit is not
// sent again whole: at the next tick the statements carry half the bytes (down to one outcome),
// and the bound grows back once a statement reads all it asks for.
TEST_F(OutcomeWaitsTest, OutcomesGoInStatementsOfTheirBytesAndACancelledOneIsSentSmaller) {
  Bytes blob;
  ASSERT_TRUE(MsgPackCodec{}.encode(blob, ReadyValue::from_string(std::string(1000, 'v'))));
  auto limited = pg::Pool::connect(
      secret_string::SecretString::from_str(db_url()),
      pg::PoolOptions{.max_connections = 2, .statement_timeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(limited) << limited.error().message();
  auto started =
      OutcomeWaits::start(OutcomePollingService{PostgresBackend{*limited}, MsgPackCodec{}},
                          {.tick = tick, .max_bytes = 4 * blob.size(), .clock = &clock_});
  ASSERT_TRUE(started);
  OutcomeWaits& waits = **started;
  const auto answered = [](const std::vector<std::shared_ptr<Ending>>& endings) {
    for (const auto& e : endings) {
      std::lock_guard lock(e->mutex);
      if (!e->outcome || e->calls != 1 || !e->released) return false;
      EXPECT_EQ(std::get<ReadyValue>(*e->outcome), ReadyValue::from_string(std::string(1000, 'v')));
    }
    return true;
  };

  // `n` waits, past their first poll, on instances whose outcomes are then stored: the next
  // tick polls them all.
  std::vector<std::shared_ptr<Ending>> endings;
  const auto waiting = [&](std::size_t n) {
    const auto ids = registered(n);
    endings.clear();
    for (const auto& id : ids) endings.push_back(add(waits, id));
    settle(waits);
    store(ids, blob);
    return waits.counts().statements;
  };

  // 10 outcomes, 4 to a statement: 3 statements, all in one tick.
  auto before = waiting(10);
  next_tick(waits);
  EXPECT_TRUE(answered(endings));
  EXPECT_EQ(waits.counts().waits, 0u);
  EXPECT_EQ(waits.counts().statements - before, 3u);

  // The table held: the poll of 8 waits is cancelled at its limit, and nothing ends.
  before = waiting(8);
  auto holder = pg::Pool::connect(secret_string::SecretString::from_str(db_url()),
                                  pg::PoolOptions{.max_connections = 1});
  ASSERT_TRUE(holder);
  auto held = holder->acquire();
  ASSERT_TRUE(held);
  ASSERT_TRUE(
      held->execute_script("BEGIN; LOCK TABLE vm_execution_results IN ACCESS EXCLUSIVE MODE"));
  next_tick(waits);
  EXPECT_EQ(waits.counts().waits, 8u);
  EXPECT_EQ(waits.counts().statements - before, 1u);
  ASSERT_TRUE(held->execute_script("ROLLBACK"));
  // The next tick's statements carry 2 outcomes each: 4 of them.
  next_tick(waits);
  EXPECT_TRUE(answered(endings));
  EXPECT_EQ(waits.counts().statements - before, 5u);

  // The last of them read all it asked for: the bound is back at 4 outcomes.
  before = waiting(8);
  next_tick(waits);
  EXPECT_TRUE(answered(endings));
  EXPECT_EQ(waits.counts().statements - before, 2u);
}

// A database that cannot be reached (its sessions ended and its connections refused, as while
// it restarts) ends no wait: the polls that meet it are sent again at every tick, and the wait
// gets its outcome once the database is back.
TEST_F(OutcomeWaitsTest, AWaitGoesOnWhileTheDatabaseCannotBeReached) {
  auto waits = start();
  const auto ids = registered(1);
  const auto wait = add(*waits, ids[0]);
  settle(*waits);
  const std::string name = db_url().substr(db_url().rfind('/') + 1);
  auto admin = pg::Pool::connect(
      secret_string::SecretString::from_str(pg_test_support::TestDatabase::admin_url()),
      pg::PoolOptions{.max_connections = 1});
  ASSERT_TRUE(admin) << admin.error().message();
  const auto on_admin = [&](const std::string& sql) {
    auto conn = admin->acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute_script(sql.c_str()));
  };
  on_admin(fmt::format(
      "ALTER DATABASE \"{0}\" ALLOW_CONNECTIONS false; SELECT pg_terminate_backend(pid, 10000) "
      "FROM pg_stat_activity WHERE datname = '{0}'",
      name));
  const auto statements = waits->counts().statements;
  for (int i = 0; i < 3; ++i) next_tick(*waits);
  EXPECT_GE(waits->counts().statements, statements + 3) << "a tick sent no poll";
  EXPECT_FALSE(ended(wait));
  EXPECT_EQ(waits->counts().waits, 1u);

  on_admin(fmt::format("ALTER DATABASE \"{}\" ALLOW_CONNECTIONS true", name));
  store(ids, seven_);
  next_tick(*waits);
  ASSERT_TRUE(ended(wait));
  std::lock_guard guard(wait->mutex);
  EXPECT_FALSE(wait->failure) << *wait->failure;
  ASSERT_TRUE(wait->outcome);
}

}  // namespace
}  // namespace trelvon::workflow_service_vm_runtimes
