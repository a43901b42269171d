/*
 * Runs the scheduler, mostly against a real PostgreSQL database, and checks both what it reports
 * and what the tables hold afterwards. Some tests call the poll and process_due_batch directly
 * with one fixed time; others run the whole loop, usually on its own thread, where a wrapper
 * around the store records or disturbs its statements. A manual clock and a fixed utc_now make
 * pauses and due times predictable where a test counts polls. A threaded test has to cancel the
 * token and join the thread before it reads the loop's result.
 */
#include <trelvon/backend_postgres/backend.hpp>
#include <trelvon/ids/ids.hpp>
#include <trelvon/log/log.hpp>
#include <trelvon/pg_test_support/test_database.hpp>
#include <trelvon/postgres_pool/pool.hpp>
#include <trelvon/scheduler/scheduler.hpp>
#include <trelvon/scheduler_core/definition.hpp>
#include <trelvon/secret_string/secret_string.hpp>
#include <trelvon/task_kit/time.hpp>
#include <trelvon/vm_codec_msgpack/codec.hpp>
#include <trelvon/workflow_service_scheduler/service.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace trelvon::scheduler {
namespace {

using namespace std::chrono_literals;
using scheduler_core::CronExpression;
using scheduler_core::IntervalSeconds;
using scheduler_core::Schedule;
using scheduler_core::ScheduleDefinition;

// Due times are handled here as microseconds since the epoch, so this is one second in that unit.
constexpr std::int64_t second = 1'000'000;

// Uses the codec type that process_due_batch decodes with. A failed encoding is recorded as a test
// failure but does not stop the test, which goes on with whatever bytes were written.
backend_postgres::Bytes encode(const ScheduleDefinition& d) {
  backend_postgres::Bytes out;
  EXPECT_TRUE(vm_codec_msgpack::MsgPackCodec{}.encode(out, d).has_value());
  return out;
}

// Duplicates are allowed by default, which turns check_overlap off: a schedule can then spawn
// again although nothing in these tests finishes its earlier instance.
ScheduleDefinition every(std::uint64_t seconds, std::uint64_t jitter = 0,
                         bool allow_duplicate = true) {
  return ScheduleDefinition{Schedule{IntervalSeconds{seconds}}, jitter, allow_duplicate};
}

// Captures every log line at DEBUG and above while it lives.
class LogCapture {
 public:
  LogCapture() {
    log::set_filter_for_testing(*log::Filter::parse("debug"));
    // The sink keeps a pointer to this object and is called on whichever thread logs, including
    // the loop's, hence the mutex.
    log::set_sink_for_testing([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    // The sink goes first, while mutex_ and lines_ still exist; a line logged after their
    // destruction would otherwise reach freed members.
    log::set_sink_for_testing(nullptr);
    log::set_filter_for_testing(log::Filter{});
  }
  std::size_t count(std::string_view a, std::string_view b = "") const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& line : lines_) {
      // Both texts must occur in the same line, and a line counts once however often they occur in
      // it. Tests pass a message and a field, such as a schedule name, to pin one event to one
      // row.
      n += line.find(a) != std::string::npos && line.find(b) != std::string::npos ? 1 : 0;
    }
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The real store, with every poll and every registered item recorded; a test waits on them.
class RecordingBackend final : public Backend {
 public:
  // The result is stored with its item because the chain test needs the fence and the new due time
  // of each spawn.
  struct Registered {
    ScheduleSpawnItem item;
    SpawnResult result;
  };

  explicit RecordingBackend(backend_postgres::PostgresBackend backend) : inner_(backend) {}

  tl::expected<std::vector<DueSchedule>, BackendError> poll_due_schedules(
      UtcMicros now, std::int64_t limit) const override {
    // The statement runs before the mutex is taken, so two loops sharing this backend can overlap
    // in the database. The limit is recorded once the poll has returned, whether it succeeded or
    // not.
    auto rows = inner_.poll_due_schedules(now, limit);
    std::lock_guard lock(mutex_);
    limits_.push_back(limit);
    changed_.notify_all();
    return rows;
  }
  tl::expected<std::vector<SpawnResult>, BackendError> register_scheduled_vm_runtimes(
      std::span<const ScheduleSpawnItem> items) const override {
    auto results = inner_.register_scheduled_vm_runtimes(items);
    std::lock_guard lock(mutex_);
    // A failed registration records nothing, so an empty registered() means that no statement has
    // succeeded yet.
    if (results) {
      for (std::size_t i = 0; i < items.size(); ++i)
        registered_.push_back({items[i], (*results)[i]});
    }
    changed_.notify_all();
    return results;
  }

  std::vector<std::int64_t> limits() const {
    std::lock_guard lock(mutex_);
    return limits_;
  }
  std::vector<Registered> registered() const {
    std::lock_guard lock(mutex_);
    return registered_;
  }
  // Counts polls since construction, not since the call, so a caller who wants one more has to
  // pass the earlier count plus one. Returns false if the count is not reached within 60 seconds.
  bool wait_for_polls(std::size_t n) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return limits_.size() >= n; });
  }
  bool wait_for_spawns(std::size_t n) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 120s, [&] {
      // Only spawned items count. With two loops, the one that comes second to an occurrence
      // records not_matched, which must not bring the wait to an early end.
      std::size_t spawned = 0;
      for (const auto& r : registered_) spawned += r.result == SpawnResult::spawned ? 1 : 0;
      return spawned >= n;
    });
  }

 private:
  backend_postgres::PostgresBackend inner_;
  // The Backend methods are const, so what they record has to be mutable.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::vector<std::int64_t> limits_;
  mutable std::vector<Registered> registered_;
};

// Gives each test a connection pool and two executables to point schedules at. Paused schedules
// get an executable of their own, so that an instance started from one can be told from the rest
// by its executable_id.
class SchedulerTest : public pg_test_support::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // An ASSERT that fails in the base SetUp returns from that function only, so the failure has
    // to be checked before db_url() is used.
    if (HasFatalFailure()) return;
    auto pool = postgres_pool::Pool::connect(secret_string::SecretString::from_str(db_url()),
                                             postgres_pool::PoolOptions{.max_connections = 8});
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    pool_.emplace(std::move(*pool));
    exec(fmt::format(
        "INSERT INTO vm_executables (id, name, version, bytecode) VALUES ('{}', 'wf', 'v1', "
        "'\\x00'), ('{}', 'wf', 'paused', '\\x00')",
        executable.to_string(), paused_executable.to_string()));
  }
  void TearDown() override {
    // Lets go of the fixture's pool before the base class does its own teardown.
    pool_.reset();
    PgTest::TearDown();
  }

  backend_postgres::PostgresBackend backend() { return backend_postgres::PostgresBackend(*pool_); }

  // The ASSERTs return from this helper only: after a failed statement the calling test is marked
  // as failed but goes on.
  void exec(const std::string& sql) {
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    auto r = conn->execute_script(sql.c_str());
    ASSERT_TRUE(r.has_value()) << r.error().message() << "\n" << sql;
  }
  std::vector<std::string> column(const std::string& sql) {
    auto conn = pool_->acquire();
    // The query is embedded as a subquery, so it must be a plain SELECT without a trailing
    // semicolon. The cast makes every value text: a boolean reads as "true" or "false", a count as
    // its digits, and a null as "NULL".
    const std::string wrapped =
        fmt::format("SELECT coalesce(v::text, 'NULL') AS v FROM ({}) AS q(v)", sql);
    auto rows = conn->query(wrapped.c_str());
    if (!rows) {
      ADD_FAILURE() << rows.error().message() << "\n" << sql;
      return {};
    }
    auto col = rows->column("v", postgres_pool::oid::text).value();
    std::vector<std::string> out;
    for (std::size_t i = 0; i < rows->size(); ++i) out.push_back(rows->text(i, col).value());
    return out;
  }
  std::string scalar(const std::string& sql) {
    auto rows = column(sql);
    // Passes a value on only if there is exactly one row. Queries that join two tables without a
    // condition therefore need one row in each.
    return rows.size() == 1 ? rows[0] : "";
  }
  // next_run_at of a schedule in microseconds since the epoch.
  std::int64_t next_run_at(const std::string& name) {
    // std::stoll throws if the name matches no schedule, so a missing row cannot pass for a time.
    return std::stoll(
        scalar("SELECT (EXTRACT(EPOCH FROM next_run_at) * 1000000)::bigint FROM schedules WHERE "
               "schedule_name = '" +
               name + "'"));
  }

  // A schedule stored as the bridge stores it, due at `next` (micros since the epoch).
  void schedule(const std::string& name, const backend_postgres::Bytes& definition,
                std::int64_t next, const std::string& status = "active") {
    // Two hex digits per byte, as PostgreSQL's \x notation for bytea wants them: {0x93, 0x81}
    // becomes 9381.
    std::string hex;
    for (auto b : definition) hex += fmt::format("{:02x}", b);
    // The initial snapshot is the single byte aa, which a test looks for in the started instance.
    // Adding an interval to the epoch keeps the due time's microsecond part.
    exec(fmt::format(
        "INSERT INTO schedules (schedule_name, executable_id, definition, initial_snapshot, "
        "status, next_run_at) VALUES ('{}', '{}', '\\x{}', '\\xaa', '{}', "
        "'epoch'::timestamptz + {} * interval '1 microsecond')",
        name, (status == "paused" ? paused_executable : executable).to_string(), hex, status,
        next));
  }

  const ids::WorkflowVersionId executable = ids::WorkflowVersionId::new_uuid_v4();
  const ids::WorkflowVersionId paused_executable = ids::WorkflowVersionId::new_uuid_v4();
  std::optional<postgres_pool::Pool> pool_;
};

// A schedule due ten minutes ago spawns once; its next run is reckoned from the poll time, not
// from the missed occurrences. The fence matches a due time with a microsecond part.
TEST_F(SchedulerTest, ARowDueLongAgoSpawnsOnceAndPlansFromThePollTime) {
  const std::int64_t now = UtcMicros::now().micros;
  // About 599.88 seconds in the past. With a 60-second interval, planning from this time would
  // give a next run that is itself long overdue, while planning from the poll time gives now + 60
  // s.
  const std::int64_t due = now - 600 * second + 123'457;
  schedule("hourly", encode(every(60)), due);
  const PostgresSchedulerBackend store{backend()};

  auto rows = store.poll_due_schedules(UtcMicros{now}, 64);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  // The microsecond part has to survive the way through the database, since the registration
  // compares this value with the stored one.
  EXPECT_EQ((*rows)[0].next_run_at, UtcMicros{due});

  SkippedOccurrences skipped;
  auto report = process_due_batch(store, *rows, UtcMicros{now}, skipped);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->spawned, 1u);
  EXPECT_EQ(next_run_at("hourly"), now + 60 * second);
  EXPECT_EQ(scalar("SELECT count(*) FROM vm_runtime_snapshots"), "1");
  EXPECT_EQ(scalar("SELECT count(*) FROM runnable_workloads"), "1");
  EXPECT_EQ(scalar("SELECT encode(snapshot, 'hex') FROM vm_runtime_snapshots"), "aa");
  // There is one row in each table, so the join gives a single row comparing the schedule's
  // instance with the one that was started.
  EXPECT_EQ(scalar("SELECT last_instance_id = vm_id FROM schedules, vm_runtime_snapshots"), "true");

  // The same rows once more (another node's stale view): the fence no longer matches.
  auto again = process_due_batch(store, *rows, UtcMicros{now}, skipped);
  ASSERT_TRUE(again.has_value());
  // This schedule allows duplicates, so the overlap check is off and only the fence can have
  // stopped a second instance.
  EXPECT_EQ(again->not_matched, 1u);
  EXPECT_EQ(scalar("SELECT count(*) FROM vm_runtime_snapshots"), "1");
}

// What the bridge stores is what the scheduler reads: the first run computed at registration
// is the fence of the first occurrence, and the run starts from the stored initial snapshot.
TEST_F(SchedulerTest, AScheduleRegisteredByTheBridgeServiceStartsItsFirstRun) {
  const workflow_service_scheduler::ScheduleService service{backend(),
                                                            vm_codec_msgpack::MsgPackCodec{}};
  const std::int64_t now = UtcMicros::now().micros;
  // One second after now - 5 s + 7 µs is now - 4 s + 7 µs, so the first run is already due at the
  // poll below. Duplicates are not allowed here, but there is no earlier instance to block it.
  auto first = service.register_schedule("from-bridge", executable, vm_runtime_core::RuntimeState{},
                                         every(1, 0, false), UtcMicros{now - 5 * second + 7});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const PostgresSchedulerBackend store{backend()};
  auto rows = store.poll_due_schedules(UtcMicros{now}, 64);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  // The time returned to the caller and the stored one must agree to the microsecond.
  EXPECT_EQ((*rows)[0].next_run_at, *first);
  SkippedOccurrences skipped;
  auto report = process_due_batch(store, *rows, UtcMicros{now}, skipped);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->spawned, 1u);
  // Compares the bytes inside the database, so the test need not know how an empty state is
  // encoded.
  EXPECT_EQ(scalar("SELECT s.initial_snapshot = r.snapshot FROM schedules s, "
                   "vm_runtime_snapshots r"),
            "true");
}

TEST_F(SchedulerTest, JitterStaysWithinItsBounds) {
  const std::int64_t now = UtcMicros::now().micros;
  // Twenty schedules give twenty separate draws in one batch. All are due one microsecond before
  // the poll time and fit its limit of 64.
  for (int i = 0; i < 20; ++i) schedule(fmt::format("j{:02}", i), encode(every(10, 5)), now - 1);
  const PostgresSchedulerBackend store{backend()};
  auto rows = store.poll_due_schedules(UtcMicros{now}, 64);
  ASSERT_TRUE(rows.has_value());
  SkippedOccurrences skipped;
  auto report = process_due_batch(store, *rows, UtcMicros{now}, skipped);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->spawned, 20u);
  for (int i = 0; i < 20; ++i) {
    const std::int64_t next = next_run_at(fmt::format("j{:02}", i));
    EXPECT_GE(next, now + 10 * second);
    EXPECT_LE(next, now + 15 * second);
    // The base is exactly now + 10 s, so any remainder would come from a jitter that is not in
    // whole seconds.
    EXPECT_EQ((next - now) % second, 0);
  }
}

// Rows that cannot be scheduled are logged once per occurrence and left out of the following
// batches; they neither hold back the good rows behind them nor make the loop poll without a
// pause.
TEST_F(SchedulerTest, PoisonRowsAheadOfGoodOnesDoNotStopThem) {
  LogCapture logs;
  const std::int64_t now = UtcMicros::now().micros;
  auto never = CronExpression::parse("0 0 0 31 2 *");
  ASSERT_TRUE(never.has_value());
  // The due times set the order in which the poll returns the rows: the five unusable ones come
  // before g1 and g2.
  schedule("p1-undecodable", {0xc1}, now - 50 * second);
  schedule("p2-no-occurrence", encode({Schedule{*never}, 0, false}), now - 40 * second);
  // In microseconds this interval is about 9.2e21, far above the 64-bit maximum of about 9.2e18.
  schedule("p3-beyond-range", encode(every(9223372036854776)), now - 30 * second);
  schedule("p4-undecodable", {0x93, 0x81}, now - 25 * second);
  // The interval of one second is ordinary, so only the jitter can make this row fail.
  schedule("p5-jitter-beyond-range", encode(every(1, 9223372036854776)), now - 22 * second);
  schedule("g1", encode(every(3600)), now - 20 * second);
  schedule("g2", encode(every(3600)), now - 10 * second);

  auto recording = std::make_shared<RecordingBackend>(backend());
  task_kit::ManualClock clock;
  const task_kit::CancellationToken stop;
  // Written by the loop's thread and read only after join(), which is why it needs no lock.
  std::optional<tl::expected<void, Error>> ended;
  std::thread loop([&] {
    // utc_now stands still, so g1 and g2 are not due again once their next run is an hour ahead.
    // Only the pauses follow the manual clock.
    ended = run(Params{.poll_interval = 1000ms,
                       .batch_max = 2,
                       .backend = recording,
                       .utc_now = [now] { return UtcMicros{now}; },
                       .clock = &clock},
                stop);
  });
  // Each pause is a park on the clock; drive four of them.
  std::size_t polls = 0;
  for (int pause = 0; pause < 4; ++pause) {
    ASSERT_TRUE(clock.wait_for_parked(1));
    // Read while the loop is parked, so no poll can slip in between this count and the advance.
    polls = recording->limits().size();
    clock.advance(1s);
    // Waiting for one more poll shows that the loop has left this pause before the next round
    // looks for a parked thread.
    ASSERT_TRUE(recording->wait_for_polls(polls + 1));
  }
  ASSERT_TRUE(clock.wait_for_parked(1));
  // The clock is not advanced again, so it is the cancellation that ends the last pause.
  stop.cancel();
  loop.join();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->has_value()) << ended->error().message();

  // p1, p2 skipped (pause); p3, p4 skipped (pause); p5 skipped and g1 spawned, a full batch
  // that registered something: at once again; g2 spawned; then only remembered rows remain.
  EXPECT_EQ(recording->limits(), (std::vector<std::int64_t>{2, 4, 6, 7, 7, 7}));
  std::vector<std::string> spawned;
  for (const auto& r : recording->registered()) {
    EXPECT_EQ(r.result, SpawnResult::spawned);
    spawned.push_back(r.item.schedule_name);
  }
  EXPECT_EQ(spawned, (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(next_run_at("g1"), now + 3600 * second);

  // Six polls returned these rows again and again, yet each was logged once.
  EXPECT_EQ(logs.count("undecodable schedule definition; skipping the row"), 2u);
  EXPECT_EQ(logs.count("undecodable schedule definition; skipping the row", "p1-undecodable"), 1u);
  EXPECT_EQ(
      logs.count("schedule definition has no occurrences; skipping the row", "p2-no-occurrence"),
      1u);
  EXPECT_EQ(logs.count("no producible next run; skipping the row", "p3-beyond-range"), 1u);
  EXPECT_EQ(logs.count("no producible next run; skipping the row", "p5-jitter-beyond-range"), 1u);
  EXPECT_EQ(logs.count("spawned a scheduled VM runtime"), 2u);
  // The skipped rows stay as they were.
  EXPECT_EQ(next_run_at("p1-undecodable"), now - 50 * second);
}

// A skipped occurrence counts again once the schedule changes (re-registered by the bridge).
TEST_F(SchedulerTest, ARepairedScheduleIsTakenUpAgain) {
  const std::int64_t now = UtcMicros::now().micros;
  schedule("fixed", {0xc1}, now - second);
  const PostgresSchedulerBackend store{backend()};
  SkippedOccurrences skipped;
  auto rows = store.poll_due_schedules(UtcMicros{now}, 64).value();
  // The pass succeeds although its only row is unusable: such a row is remembered and is not an
  // error of the batch.
  ASSERT_TRUE(process_due_batch(store, rows, UtcMicros{now}, skipped).has_value());
  EXPECT_TRUE(skipped.contains(rows[0]));

  const auto good = encode(every(5));
  std::string hex;
  for (auto b : good) hex += fmt::format("{:02x}", b);
  // Only the definition changes. Name and due time stay the same, so it is the comparison of the
  // bytes that makes the occurrence new.
  exec("UPDATE schedules SET definition = '\\x" + hex + "'");
  auto repaired = store.poll_due_schedules(UtcMicros{now}, 64).value();
  EXPECT_FALSE(skipped.contains(repaired[0]));
  // The polled row no longer matches its entry, so the entry is dropped and stops widening later
  // polls.
  skipped.retain(repaired);
  EXPECT_EQ(skipped.size(), 0u);
  auto report = process_due_batch(store, repaired, UtcMicros{now}, skipped);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->spawned, 1u);
}

// A full batch that registered something is followed by another poll at once, a short one by
// a pause.
TEST_F(SchedulerTest, AFullBatchIsFollowedByAnImmediatePoll) {
  const std::int64_t now = UtcMicros::now().micros;
  // The hour-long interval moves each spawned schedule out of the fixed poll time's reach, so each
  // is returned by a poll only until it has been registered.
  for (int i = 0; i < 5; ++i) schedule(fmt::format("s{}", i), encode(every(3600)), now - 1);
  auto recording = std::make_shared<RecordingBackend>(backend());
  task_kit::ManualClock clock;
  const task_kit::CancellationToken stop;
  std::thread loop([&] {
    auto r = run(Params{.poll_interval = 1000ms,
                        .batch_max = 2,
                        .backend = recording,
                        .utc_now = [now] { return UtcMicros{now}; },
                        .clock = &clock},
                 stop);
    EXPECT_TRUE(r.has_value());
  });
  // The clock is never advanced, so the loop reaches its first pause only after all the polls that
  // were to follow each other at once.
  ASSERT_TRUE(clock.wait_for_parked(1));
  // 2 + 2 rows: at once; 1 row: pause.
  EXPECT_EQ(recording->limits().size(), 3u);
  EXPECT_EQ(recording->registered().size(), 5u);
  stop.cancel();
  loop.join();
}

// Two schedulers on one database: every occurrence of a 1 s interval starts exactly one
// instance, and the occurrences form one unbroken chain; a paused schedule never fires.
TEST_F(SchedulerTest, TwoSchedulersFireEachOccurrenceExactlyOnce) {
  const std::int64_t now = UtcMicros::now().micros;
  schedule("tick", encode(every(1)), now);
  schedule("paused", encode(every(1)), now - second, "paused");
  // Both loops share one recorder, so the results of either can be checked together.
  auto recording = std::make_shared<RecordingBackend>(backend());
  const task_kit::CancellationToken stop;
  std::vector<std::thread> loops;
  for (int node = 0; node < 2; ++node) {
    loops.emplace_back([&] {
      // No clocks are passed, so the loops run in real time. They share the token, and one cancel
      // ends both.
      auto r = run(Params{.poll_interval = 20ms, .batch_max = 64, .backend = recording}, stop);
      EXPECT_TRUE(r.has_value()) << r.error().message();
    });
  }
  // Each occurrence is due at least one second after the one before, so twenty spawns take 19
  // seconds or more. The outcome is kept in a variable and asserted after the joins, as an early
  // return would leave the threads running.
  const bool reached = recording->wait_for_spawns(20);
  stop.cancel();
  for (auto& t : loops) t.join();
  ASSERT_TRUE(reached);

  std::vector<RecordingBackend::Registered> spawned;
  std::map<std::int64_t, int> per_occurrence;
  for (const auto& r : recording->registered()) {
    // The recorder holds whatever result an item had, so this also rules out that the paused
    // schedule was tried and turned down.
    EXPECT_EQ(r.item.schedule_name, "tick");
    if (r.result == SpawnResult::spawned) {
      spawned.push_back(r);
      // Keyed by the due time that served as the fence. Results of not_matched, from the loop that
      // came too late, are left out.
      ++per_occurrence[r.item.expected_next_run_at.micros];
    }
  }
  for (const auto& [at, n] : per_occurrence) EXPECT_EQ(n, 1) << "occurrence " << at;
  ASSERT_GE(spawned.size(), 20u);
  EXPECT_EQ(spawned.front().item.expected_next_run_at, UtcMicros{now});
  for (std::size_t i = 1; i < spawned.size(); ++i) {
    // The new due time written by one spawn is the fence of the next, so a gap or a repeated
    // occurrence would break the equality.
    EXPECT_EQ(spawned[i].item.expected_next_run_at, spawned[i - 1].item.new_next_run_at);
    // At least one second and not exactly one, because the next run is counted from the poll time,
    // which may be later than the due time.
    EXPECT_GE(spawned[i].item.expected_next_run_at.micros,
              spawned[i - 1].item.expected_next_run_at.micros + second);
  }
  // Compares with the table itself, so that an instance started without being recorded would show.
  EXPECT_EQ(scalar("SELECT count(*) FROM vm_runtime_snapshots"), std::to_string(spawned.size()));
  EXPECT_EQ(scalar("SELECT count(*) FROM vm_runtime_snapshots WHERE executable_id = '" +
                   paused_executable.to_string() + "'"),
            "0");
}

TEST_F(SchedulerTest, AFailedStatementEndsTheLoop) {
  struct Case {
    const char* name;
    const char* break_sql;
    const char* repair_sql;
    std::string message_prefix;
    bool poll;
  };
  // Each case renames something that one of the two statements needs, so the server rejects it
  // with an error that try_again does not accept. In the register case the poll still works, and
  // the loop gets as far as the registration.
  const std::int64_t now = UtcMicros::now().micros;
  const std::vector<Case> cases{
      {"poll", "ALTER TABLE schedules RENAME COLUMN definition TO gone",
       "ALTER TABLE schedules RENAME COLUMN gone TO definition", "polling due schedules: ", true},
      {"register", "ALTER TABLE vm_runtime_snapshots RENAME TO gone",
       "ALTER TABLE gone RENAME TO vm_runtime_snapshots",
       "registering scheduled VM runtimes: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the row left by the case before, as both cases use the same schedule name.
    exec("DELETE FROM schedules");
    schedule("s", encode(every(5)), now - second);
    exec(c.break_sql);
    const task_kit::CancellationToken stop;
    // Runs on the test's own thread, and the token is never cancelled: it is the error alone that
    // brings the call back.
    auto r = run(Params{.poll_interval = 10ms,
                        .backend = std::make_shared<PostgresSchedulerBackend>(backend())},
                 stop);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().get<Error::Poll>() != nullptr, c.poll);
    // rfind with position 0 can match only at the start, so this checks that the message begins
    // with the prefix.
    EXPECT_EQ(r.error().message().rfind(c.message_prefix, 0), 0u) << r.error().message();
    // The first cause is the store error's message, the same text that message() puts after its
    // prefix.
    EXPECT_EQ(r.error().causes().front(), r.error().message().substr(c.message_prefix.size()));
    exec(c.repair_sql);
  }
}

// A table lock that holds up the registration past the pool's lock timeout (an operator's
// LOCK TABLE, a schema change) is waited out: the loop tries again after its pause and starts
// the occurrence once the lock is gone. The loop ends at its stop all the while.
TEST_F(SchedulerTest, ARegistrationThatGaveUpOnALockIsTriedAgain) {
  // Only the loop uses the pool with the short lock timeout. The connection that holds the lock
  // comes from the fixture's pool.
  auto bounded = postgres_pool::Pool::connect(
      secret_string::SecretString::from_str(db_url()),
      postgres_pool::PoolOptions{.max_connections = 2, .lock_timeout = 50ms});
  ASSERT_TRUE(bounded.has_value()) << bounded.error().message();
  auto recording = std::make_shared<RecordingBackend>(backend_postgres::PostgresBackend(*bounded));
  auto holder = pool_->acquire();
  ASSERT_TRUE(holder.has_value());
  // SHARE mode lets others read the table but blocks writes to it, so polls go through while each
  // registration has to wait. The lock lasts until this same connection ends its transaction.
  ASSERT_TRUE(
      holder->execute_script("BEGIN; LOCK TABLE runnable_workloads IN SHARE MODE").has_value());
  exec("DELETE FROM schedules");
  schedule("held", encode(every(3600)), UtcMicros::now().micros - second);
  LogCapture log;
  const task_kit::CancellationToken stop;
  std::optional<tl::expected<void, Error>> ended;
  std::thread loop([&] { ended = run(Params{.poll_interval = 20ms, .backend = recording}, stop); });
  // Several polls, each registration giving up on the lock.
  EXPECT_TRUE(recording->wait_for_polls(4));
  EXPECT_TRUE(recording->registered().empty());
  ASSERT_TRUE(holder->execute_script("ROLLBACK").has_value());
  EXPECT_TRUE(recording->wait_for_spawns(1));
  stop.cancel();
  loop.join();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->has_value()) << ended->error().message();
  // How many attempts fit in before the lock is released depends on timing, so only a minimum is
  // checked.
  EXPECT_GE(log.count("scheduler statement gave up waiting; trying again after the pause",
                      "statement=register"),
            1u);
  // A single instance: the attempts that gave up, each with an id of its own, left no rows behind.
  EXPECT_EQ(scalar("SELECT count(*) FROM vm_runtime_snapshots"), "1");
}

// The store as the database answers when an operator's transaction over the schedules (a bulk
// UPDATE) takes rows in another order than the statement: the first call of one kind is rolled
// back as a deadlock's loser or a serialization failure; every later call reaches the store.
class ConflictingBackend final : public Backend {
 public:
  // on_poll chooses which of the two statements fails once, and sqlstate the code it fails with.
  ConflictingBackend(backend_postgres::PostgresBackend backend, bool on_poll, std::string sqlstate)
      : inner_(backend), on_poll_(on_poll), sqlstate_(std::move(sqlstate)) {}

  tl::expected<std::vector<DueSchedule>, BackendError> poll_due_schedules(
      UtcMicros now, std::int64_t limit) const override {
    if (on_poll_ && conflict()) return tl::unexpected(failure());
    return inner_.poll_due_schedules(now, limit);
  }
  tl::expected<std::vector<SpawnResult>, BackendError> register_scheduled_vm_runtimes(
      std::span<const ScheduleSpawnItem> items) const override {
    // The test of on_poll_ comes first, so a call of the other kind does not use up the one
    // conflict.
    if (!on_poll_ && conflict()) return tl::unexpected(failure());
    return inner_.register_scheduled_vm_runtimes(items);
  }

 private:
  // exchange returns the old value, so the first call gets true and all later ones false, even if
  // calls overlap.
  bool conflict() const { return !conflicted_.exchange(true); }
  BackendError failure() const {
    // Built as a server error, since try_again looks at the code only for that kind. The message
    // is the same for both codes because try_again does not read it.
    return BackendError(postgres_pool::Error::server(sqlstate_, "deadlock detected"));
  }
  backend_postgres::PostgresBackend inner_;
  bool on_poll_;
  std::string sqlstate_;
  mutable std::atomic<bool> conflicted_{false};
};

TEST_F(SchedulerTest, AStatementThatLostADeadlockOrASerializationConflictIsTriedAgain) {
  struct Case {
    const char* name;
    bool on_poll;
    const char* sqlstate;
    const char* statement;
  };
  const Case cases[] = {
      {"poll, deadlock", true, "40P01", "statement=poll"},
      {"register, deadlock", false, "40P01", "statement=register"},
      {"register, serialization failure", false, "40001", "statement=register"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM schedules");
    // The first attempt fails and the second, one 10 ms pause later, registers the same
    // occurrence.
    schedule("bulk-updated", encode(every(3600)), UtcMicros::now().micros - second);
    auto conflicting = std::make_shared<ConflictingBackend>(backend(), c.on_poll, c.sqlstate);
    LogCapture log;
    const task_kit::CancellationToken stop;
    std::optional<tl::expected<void, Error>> ended;
    // Lets the wait below end early if the loop stops with an error. `ended` itself cannot be read
    // until the thread has been joined.
    std::atomic<bool> finished{false};
    std::thread loop([&] {
      ended = run(Params{.poll_interval = 10ms, .backend = conflicting}, stop);
      finished = true;
    });
    // The occurrence is started after all, and the loop goes on until its stop.
    for (int i = 0;
         i < 6000 && scalar("SELECT count(*) FROM vm_runtime_snapshots") == "0" && !finished.load();
         ++i) {
      // Up to 6000 rounds of 10 ms, so the wait gives up after a minute or a little more.
      std::this_thread::sleep_for(10ms);
    }
    stop.cancel();
    loop.join();
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->has_value()) << ended->error().message();
    EXPECT_EQ(scalar("SELECT count(*) FROM vm_runtime_snapshots"), "1");
    // Exactly one, as only the first call conflicts; the statement field shows that the right one
    // was retried.
    EXPECT_EQ(log.count("scheduler statement lost a conflict with another transaction; trying "
                        "again after the pause",
                        c.statement),
              1u);
    // The next case starts by waiting for the count to leave 0 and then expects 1, so no instance
    // may remain.
    exec("DELETE FROM runnable_workloads; DELETE FROM vm_runtime_snapshots");
  }
}

TEST(SchedulerStop, CancellingTheTokenEndsAPausedLoopWithSuccess) {
  // Checked through the loop's pause: a loop whose token is already cancelled never polls.
  const task_kit::CancellationToken stop;
  stop.cancel();
  // The default Params hold a null backend. The loop condition is tested before anything else is
  // done with it, so the pointer is never followed and the test needs no database.
  EXPECT_TRUE(run(Params{}, stop).has_value());
}

}  // namespace
}  // namespace trelvon::scheduler
