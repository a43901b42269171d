#include <trelvon/backend_postgres_migrations/migrations.hpp>
#include <trelvon/log/log.hpp>
#include <trelvon/pg_test_support/test_database.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace trelvon::backend_postgres_migrations {
namespace {

namespace pg = postgres_pool;
using secret_string::SecretString;

pg::Pool open(const std::string& url) {
  auto pool = pg::Pool::connect(SecretString::from_str(url), pg::PoolOptions{.max_connections = 2});
  if (!pool) throw std::runtime_error(pool.error().message());
  return std::move(*pool);
}

// Every row of a one-column text query.
std::vector<std::string> strings(const pg::Pool& pool, const char* sql) {
  auto conn = pool.acquire();
  auto rows = conn->query(sql);
  if (!rows) throw std::runtime_error(rows.error().message());
  auto col = rows->column("v", pg::oid::text);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < rows->size(); ++i) out.push_back(rows->text(i, *col).value());
  return out;
}

void exec(const pg::Pool& pool, const char* sql) {
  auto conn = pool.acquire();
  auto r = conn->execute_script(sql);
  if (!r) throw std::runtime_error(r.error().message());
}

// A database created without a template's schema (plain CREATE DATABASE), dropped at the end.
class EmptyDatabase {
 public:
  EmptyDatabase() {
    std::random_device rd;
    name_ = fmt::format("e_{:016x}", std::uniform_int_distribution<std::uint64_t>{}(rd));
    exec(admin(), fmt::format("CREATE DATABASE \"{}\"", name_).c_str());
    std::string admin_url = pg_test_support::TestDatabase::admin_url();
    url_ = admin_url.substr(0, admin_url.rfind('/') + 1) + name_;
  }
  ~EmptyDatabase() {
    try {
      exec(admin(), fmt::format("DROP DATABASE IF EXISTS \"{}\" WITH (FORCE)", name_).c_str());
    } catch (const std::exception&) {
    }
  }
  const std::string& url() const { return url_; }

 private:
  static pg::Pool admin() { return open(pg_test_support::TestDatabase::admin_url()); }
  std::string name_;
  std::string url_;
};

const char* const columns_sql =
    "SELECT table_name || '.' || column_name || ' ' || data_type || ' ' || is_nullable || ' ' "
    "|| coalesce(column_default, '-') AS v FROM information_schema.columns "
    "WHERE table_schema = current_schema() ORDER BY table_name, ordinal_position";

const std::vector<std::string> expected_columns = {
    "_schema_migrations.version bigint NO -",
    "_schema_migrations.description text NO -",
    "_schema_migrations.installed_on timestamp with time zone NO now()",
    "_schema_migrations.success boolean NO -",
    "_schema_migrations.checksum bytea NO -",
    "_schema_migrations.execution_time bigint NO -",
    "action_call_completions.vm_id uuid NO -",
    "action_call_completions.promise_state_id bigint NO -",
    "action_call_completions.effect_number bigint NO -",
    "action_call_completions.execution_result bytea NO -",
    "action_call_completions.created_at timestamp with time zone NO now()",
    "action_call_requests.vm_id uuid NO -",
    "action_call_requests.promise_state_id bigint NO -",
    "action_call_requests.effect_number bigint NO -",
    "action_call_requests.request bytea NO -",
    "action_call_requests.locked_by uuid YES -",
    "action_call_requests.lock_expires_at timestamp with time zone YES -",
    "action_call_requests.created_at timestamp with time zone NO now()",
    "runnable_workloads.workload_id uuid NO -",
    "runnable_workloads.node_id uuid YES -",
    "runnable_workloads.expires_at timestamp with time zone YES -",
    "runnable_workloads.updated_at timestamp with time zone NO now()",
    "runnable_workloads.left_by_format integer YES -",
    "runnable_workloads.left_count integer NO 0",
    "schedules.schedule_name text NO -",
    "schedules.executable_id uuid NO -",
    "schedules.definition bytea NO -",
    "schedules.initial_snapshot bytea NO -",
    "schedules.status text NO -",
    "schedules.next_run_at timestamp with time zone NO -",
    "schedules.last_instance_id uuid YES -",
    "sleep_requests.vm_id uuid NO -",
    "sleep_requests.promise_state_id bigint NO -",
    "sleep_requests.effect_number bigint NO -",
    "sleep_requests.wake_at timestamp with time zone NO -",
    "sleep_requests.created_at timestamp with time zone NO now()",
    "vm_executables.id uuid NO -",
    "vm_executables.name text NO -",
    "vm_executables.version text NO -",
    "vm_executables.bytecode bytea NO -",
    "vm_executables.created_at timestamp with time zone NO now()",
    "vm_execution_results.vm_id uuid NO -",
    "vm_execution_results.created_at timestamp with time zone NO now()",
    "vm_execution_results.result bytea YES -",
    "vm_execution_results.error bytea YES -",
    "vm_runtime_snapshot_chunks.vm_id uuid NO -",
    "vm_runtime_snapshot_chunks.chunk_hash bytea NO -",
    "vm_runtime_snapshot_chunks.bytes bytea NO -",
    "vm_runtime_snapshots.vm_id uuid NO -",
    "vm_runtime_snapshots.executable_id uuid NO -",
    "vm_runtime_snapshots.snapshot bytea NO -",
    "vm_runtime_snapshots.created_at timestamp with time zone NO now()",
    "vm_runtime_snapshots.updated_at timestamp with time zone NO now()",
    "vm_runtime_snapshots.chunks bytea YES -",
};

const char* const constraints_sql =
    "SELECT conrelid::regclass::text || ' ' || conname || ' ' || pg_get_constraintdef(oid) AS v "
    "FROM pg_constraint WHERE connamespace = current_schema()::regnamespace ORDER BY 1";

const std::vector<std::string> expected_constraints = {
    "_schema_migrations _schema_migrations_pkey PRIMARY KEY (version)",
    "action_call_completions action_call_completions_pkey PRIMARY KEY (vm_id, promise_state_id)",
    "action_call_requests action_call_requests_lock_owner_expiry_paired CHECK "
    "(((locked_by IS NULL) = (lock_expires_at IS NULL)))",
    "action_call_requests action_call_requests_pkey PRIMARY KEY (vm_id, promise_state_id)",
    "runnable_workloads runnable_workloads_node_expiry_paired CHECK "
    "(((node_id IS NULL) = (expires_at IS NULL)))",
    "runnable_workloads runnable_workloads_pkey PRIMARY KEY (workload_id)",
    "runnable_workloads runnable_workloads_workload_id_fkey FOREIGN KEY (workload_id) "
    "REFERENCES vm_runtime_snapshots(vm_id) ON DELETE CASCADE",
    "schedules schedules_executable_id_fkey FOREIGN KEY (executable_id) "
    "REFERENCES vm_executables(id)",
    "schedules schedules_pkey PRIMARY KEY (schedule_name)",
    "sleep_requests sleep_requests_pkey PRIMARY KEY (vm_id, promise_state_id)",
    "vm_executables vm_executables_name_version_key UNIQUE (name, version)",
    "vm_executables vm_executables_pkey PRIMARY KEY (id)",
    "vm_execution_results vm_execution_results_pkey PRIMARY KEY (vm_id)",
    "vm_execution_results vm_execution_results_xor CHECK ((((result IS NOT NULL) AND (error IS "
    "NULL)) OR ((result IS NULL) AND (error IS NOT NULL))))",
    "vm_runtime_snapshot_chunks vm_runtime_snapshot_chunks_pkey PRIMARY KEY (vm_id, chunk_hash)",
    "vm_runtime_snapshot_chunks vm_runtime_snapshot_chunks_vm_id_fkey FOREIGN KEY (vm_id) "
    "REFERENCES vm_runtime_snapshots(vm_id) ON DELETE CASCADE",
    "vm_runtime_snapshots vm_runtime_snapshots_pkey PRIMARY KEY (vm_id)",
};

const char* const indexes_sql =
    "SELECT tablename || ' ' || indexname AS v FROM pg_indexes "
    "WHERE schemaname = current_schema() ORDER BY 1";

const std::vector<std::string> expected_indexes = {
    "_schema_migrations _schema_migrations_pkey",
    "action_call_completions action_call_completions_pkey",
    "action_call_requests action_call_requests_pkey",
    "runnable_workloads idx_runnable_workloads_left",
    "runnable_workloads idx_runnable_workloads_updated_at",
    "runnable_workloads runnable_workloads_pkey",
    "schedules idx_schedules_due",
    "schedules schedules_pkey",
    "sleep_requests sleep_requests_pkey",
    "vm_executables vm_executables_name_version_key",
    "vm_executables vm_executables_pkey",
    "vm_execution_results vm_execution_results_pkey",
    "vm_runtime_snapshot_chunks vm_runtime_snapshot_chunks_pkey",
    "vm_runtime_snapshots vm_runtime_snapshots_pkey",
};

const char* const triggers_sql =
    "SELECT event_object_table || ' ' || trigger_name || ' ' || action_timing || ' ' || "
    "event_manipulation || ' ' || action_orientation || ' ' || "
    "coalesce(action_reference_new_table, '-') || ' ' || "
    "coalesce(action_reference_old_table, '-') AS v "
    "FROM information_schema.triggers WHERE trigger_schema = current_schema() ORDER BY 1";

const std::vector<std::string> expected_triggers = {
    "action_call_completions action_call_requests_remove_on_completion AFTER INSERT STATEMENT "
    "inserted -",
    "vm_execution_results action_call_requests_remove_on_outcome AFTER INSERT STATEMENT "
    "inserted -",
    "vm_runtime_snapshots vm_runtime_snapshots_cleanup_on_delete AFTER DELETE STATEMENT - "
    "deleted",
};

void expect_final_schema(const pg::Pool& pool) {
  EXPECT_EQ(strings(pool, columns_sql), expected_columns);
  EXPECT_EQ(strings(pool, constraints_sql), expected_constraints);
  EXPECT_EQ(strings(pool, indexes_sql), expected_indexes);
  EXPECT_EQ(strings(pool, triggers_sql), expected_triggers);
  EXPECT_EQ(strings(pool, "SELECT extname::text AS v FROM pg_extension WHERE extname = 'pgcrypto'"),
            std::vector<std::string>{"pgcrypto"});
  // Both trigger functions carry the lock-ordered bodies of their last replacement: rows locked
  // in key order, or deleted one key at a time in key order.
  EXPECT_EQ(strings(pool,
                    "SELECT proname || ' ' || (prosrc LIKE '%ORDER BY%FOR UPDATE OF%' OR "
                    "prosrc LIKE '%ORDER BY%LOOP%DELETE%')::text AS v "
                    "FROM pg_proc WHERE prolang = (SELECT oid FROM pg_language "
                    "WHERE lanname = 'plpgsql') AND pronamespace = current_schema()::regnamespace "
                    "ORDER BY 1"),
            (std::vector<std::string>{"action_call_requests_remove_on_completion true",
                                      "action_call_requests_remove_on_outcome true",
                                      "vm_runtime_snapshots_cleanup_on_delete true"}));
  // The snapshot table's pages keep a fifth free for the rewrites of running instances.
  EXPECT_EQ(
      strings(pool,
              "SELECT relname || ' ' || array_to_string(reloptions, ',') AS v FROM pg_class "
              "WHERE reloptions IS NOT NULL AND relnamespace = current_schema()::regnamespace "
              "ORDER BY 1"),
      std::vector<std::string>{"vm_runtime_snapshots fillfactor=80"});
}

std::vector<std::string> bookkeeping(const pg::Pool& pool) {
  return strings(pool,
                 "SELECT version || ' ' || description || ' ' || success || ' ' || "
                 "length(checksum) || ' ' || (execution_time >= 0) || ' ' || installed_on AS v "
                 "FROM _schema_migrations ORDER BY version");
}

TEST(Migrations, ListIsOrderedWithDistinctChecksums) {
  auto list = migrations();
  std::vector<std::int64_t> versions;
  for (std::int64_t v = 1; v <= 32; ++v) versions.push_back(v);
  ASSERT_EQ(list.size(), versions.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i].version, versions[i]);
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(list[i].checksum(), list[j].checksum());
  }
}

// Landed migration texts never change: databases store their checksums and refuse a changed
// text at the next start. A failure here means a text was edited; append a new version instead.
TEST(Migrations, LandedTextsKeepTheirChecksums) {
  struct Pin {
    std::int64_t version;
    std::string checksum_prefix;  // first 8 bytes of the SHA-384, hex
  };
  const Pin pins[] = {
      {1, "72e7fe61af357ed4"},  {2, "0b0b72637d597964"},  {3, "c8ec5dedc7d7a800"},
      {4, "61a608aa939d9aac"},  {5, "11de4d997e45e00c"},  {6, "f9c092dd88958732"},
      {7, "42228b21e501a47e"},  {8, "4215bbcd1f77ffd5"},  {9, "a100ecdc6c0ffc37"},
      {10, "1ff4457623d2c50f"}, {11, "067c97c21d761038"}, {12, "c246df87a02be41f"},
      {13, "a40891b910dc3aba"}, {14, "acf2e8e1eb3335cd"}, {15, "9c0d376ad893067b"},
      {16, "6b2c109ba36fe9cc"}, {17, "89dadedcfc623be0"}, {18, "a4a5a554ab22faf0"},
      {19, "d40d1c0a99a65ef8"}, {20, "c54d444a25113815"}, {21, "6ec1dba544b44111"},
      {22, "9a047f2f10102783"}, {23, "53c298d4259805ab"}, {24, "fe554113378ae5fe"},
      {25, "5c9bf0c5f12b5ecf"}, {26, "5b37ff74537ac19e"}, {27, "17e49b67b5514dee"},
      {28, "7e39ca98dad3c2e0"}, {29, "684e7554a0613296"}, {30, "c5ed60ef41e8e8f9"},
      {31, "585af8c64dfa7c57"}, {32, "0747dc5620ea8064"},
  };
  auto list = migrations();
  for (const Pin& pin : pins) {
    SCOPED_TRACE(pin.version);
    auto sum = list[static_cast<std::size_t>(pin.version - 1)].checksum();
    std::string hex;
    for (std::size_t i = 0; i < 8; ++i) hex += fmt::format("{:02x}", sum[i]);
    EXPECT_EQ(hex, pin.checksum_prefix);
  }
}

TEST(Migrations, FromEmptyThenRerunIsANoOp) {
  EmptyDatabase db;
  pg::Pool pool = open(db.url());
  auto r = run(pool);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  expect_final_schema(pool);
  auto rows = bookkeeping(pool);
  ASSERT_EQ(rows.size(), migrations().size());
  EXPECT_EQ(rows[0].substr(0, rows[0].find(" 2")), "1 init true 48 true");
  EXPECT_EQ(rows[23].substr(0, rows[23].find(" 2")),
            "24 rename action call completions outcome true 48 true");

  auto again = run(pool);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(bookkeeping(pool), rows);
  expect_final_schema(pool);
}

TEST(Migrations, TwoRunnersAtOnceOnAnEmptyDatabase) {
  EmptyDatabase db;
  pg::Pool a = open(db.url());
  pg::Pool b = open(db.url());
  tl::expected<void, Error> ra, rb;
  std::thread ta([&] { ra = run(a); });
  std::thread tb([&] { rb = run(b); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra.has_value()) << ra.error().message();
  ASSERT_TRUE(rb.has_value()) << rb.error().message();
  EXPECT_EQ(bookkeeping(a).size(), migrations().size());
  expect_final_schema(a);
}

class MigratedDatabase : public pg_test_support::PgTest {};

TEST_F(MigratedDatabase, RefusesModifiedUnknownAndFailedMigrations) {
  struct Case {
    std::string name;
    std::string tamper;
    Error::Kind kind;
    std::string message;
  };
  const std::int64_t newest = migrations().back().version;
  const Case cases[] = {
      {"modified", "UPDATE _schema_migrations SET checksum = '\\x00'::bytea WHERE version = 7",
       Error::Kind::modified, "migration 7 was previously applied but has been modified"},
      {"migrated by a newer build",
       fmt::format("INSERT INTO _schema_migrations (version, description, success, checksum, "
                   "execution_time) VALUES ({}, 'future', true, '\\x00'::bytea, 1), "
                   "({}, 'later', true, '\\x00'::bytea, 1)",
                   newest + 1, newest + 2),
       Error::Kind::newer_database,
       fmt::format("migration {} is the database's newest, but the newest this program knows is "
                   "{}: this database was migrated by a newer build",
                   newest + 2, newest)},
      {"failed", "UPDATE _schema_migrations SET success = false WHERE version = 28",
       Error::Kind::partially_applied,
       "migration 28 is partially applied; fix and remove its row from the _schema_migrations "
       "table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pg_test_support::TestDatabase db;
    pg::Pool pool = open(db.url());
    ASSERT_TRUE(run(pool).has_value());
    exec(pool, c.tamper.c_str());
    auto r = run(pool);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// What a program finds when its list and the database's migrations differ: a database migrated
// further by a newer build, a migration missing below the list's newest, a changed text.
TEST(Migrations, AppliedVersionsTheListDoesNotHave) {
  const Migration one{1, "one", "CREATE TABLE one (id INT);"};
  const Migration two{2, "two", "CREATE TABLE two (id INT);"};
  const Migration three{3, "three", "CREATE TABLE three (id INT);"};
  const Migration two_changed{2, "two", "CREATE TABLE two (id BIGINT);"};
  struct Case {
    std::string name;
    std::vector<Migration> applied;  // by a first run
    std::vector<Migration> list;     // of the program that starts next
    Error::Kind kind;
    std::string message;
    std::string debug;
  };
  const Case cases[] = {
      {"one newer",
       {one, two, three},
       {one, two},
       Error::Kind::newer_database,
       "migration 3 is the database's newest, but the newest this program knows is 2: this "
       "database was migrated by a newer build",
       "NewerDatabase { known: 2, applied: 3 }"},
      {"two newer",
       {one, two, three},
       {one},
       Error::Kind::newer_database,
       "migration 3 is the database's newest, but the newest this program knows is 1: this "
       "database was migrated by a newer build",
       "NewerDatabase { known: 1, applied: 3 }"},
      {"missing below the newest",
       {one, two, three},
       {one, three},
       Error::Kind::unknown_version,
       "migration 2 was previously applied but is missing in the resolved migrations",
       "VersionMissing(2)"},
      {"changed text below newer ones",
       {one, two, three},
       {one, two_changed},
       Error::Kind::modified,
       "migration 2 was previously applied but has been modified",
       "VersionMismatch(2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmptyDatabase db;
    pg::Pool pool = open(db.url());
    ASSERT_TRUE(run_list(pool, c.applied).has_value());
    const auto before = bookkeeping(pool);
    auto r = run_list(pool, c.list);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().debug(), c.debug);
    EXPECT_EQ(bookkeeping(pool), before);  // nothing applied, nothing removed
  }
}

TEST(Migrations, FailedMigrationRollsBackWithItsRowAndReleasesTheLock) {
  EmptyDatabase db;
  pg::Pool pool = open(db.url());
  const Migration list[] = {
      {1, "first", "CREATE TABLE first_table (id INT);"},
      {2, "broken", "CREATE TABLE second_table (id INT); SELECT * FROM no_such_table;"},
  };
  auto r = run_list(pool, list);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::migration_failed);
  EXPECT_EQ(r.error().message(),
            "while executing migration 2: server error 42P01: relation \"no_such_table\" does "
            "not exist");
  EXPECT_EQ(strings(pool, "SELECT version::text AS v FROM _schema_migrations ORDER BY version"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(strings(pool, "SELECT coalesce(to_regclass('second_table')::text, 'none') AS v"),
            std::vector<std::string>{"none"});
  // The lock was released: a second runner (other connection) gets through.
  pg::Pool other = open(db.url());
  const Migration fixed[] = {list[0], {2, "fixed", "CREATE TABLE second_table (id INT);"}};
  auto again = run_list(other, fixed);
  ASSERT_TRUE(again.has_value()) << again.error().message();
}

// A migration that alters a table a running program writes continuously, while another
// transaction holds a read lock on it for a few seconds (a dump, a long report): the migration
// gives its lock request up after the lock timeout and tries again, so the writer, queued
// behind that request, never waits for the reader's whole hold; once the reader is done the
// migration goes through.
TEST(Migrations, GiveWayToARunningWriterAndAReaderHoldingTheTable) {
  using clock = std::chrono::steady_clock;
  constexpr auto hold = std::chrono::seconds(4);
  EmptyDatabase db;
  pg::Pool pool = open(db.url());
  const Migration list[] = {
      {1, "written", "CREATE TABLE written (id BIGSERIAL PRIMARY KEY, at TIMESTAMPTZ);"},
      {2, "altered", "ALTER TABLE written ADD COLUMN note TEXT;"},
  };
  ASSERT_TRUE(run_list(pool, std::span(list).first(1)).has_value());

  pg::Pool reader_pool = open(db.url());
  auto reader = reader_pool.acquire();
  ASSERT_TRUE(reader.has_value());
  ASSERT_TRUE(reader->execute_script("BEGIN; SELECT count(*) FROM written").has_value());

  std::atomic<bool> migrated{false};
  std::atomic<std::int64_t> longest_insert_ms{0};
  std::atomic<int> inserts{0};
  std::atomic<int> failed_inserts{0};
  pg::Pool writer_pool = open(db.url());
  std::thread writer([&] {
    while (!migrated.load()) {
      auto conn = writer_pool.acquire();
      const auto start = clock::now();
      auto r = conn->execute_script("INSERT INTO written (at) VALUES (now())");
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
      if (!r) ++failed_inserts;
      ++inserts;
      if (ms > longest_insert_ms.load()) longest_insert_ms.store(ms);
    }
  });
  std::thread release([&] {
    std::this_thread::sleep_for(hold);
    auto r = reader->execute_script("COMMIT");
    (void)r;
  });
  auto r = run_list(pool, list);
  migrated = true;
  writer.join();
  release.join();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(strings(pool, "SELECT version::text AS v FROM _schema_migrations ORDER BY version"),
            (std::vector<std::string>{"1", "2"}));
  EXPECT_GT(inserts.load(), 0);
  EXPECT_EQ(failed_inserts.load(), 0);
  // The migration's lock timeout is 500 ms: no insert waited for the reader's 4 s.
  EXPECT_LT(longest_insert_ms.load(), 2000) << "an insert queued behind the migration";
}

// A migration that keeps meeting a lock held elsewhere gives up after its tries with an error
// that says a later run can succeed; one that fails on its own text is no such error.
TEST(Migrations, GivesUpAfterItsTriesOnlyOnConflicts) {
  EmptyDatabase db;
  pg::Pool pool = open(db.url());
  const Migration list[] = {
      {1, "held", "CREATE TABLE held (id INT);"},
      {2, "altered", "ALTER TABLE held ADD COLUMN note TEXT;"},
  };
  ASSERT_TRUE(run_list(pool, std::span(list).first(1)).has_value());
  pg::Pool holder_pool = open(db.url());
  auto holder = holder_pool.acquire();
  ASSERT_TRUE(holder->execute_script("BEGIN; LOCK TABLE held IN ACCESS SHARE MODE").has_value());
  const RunOptions options{.lock_timeout = std::chrono::milliseconds(50),
                           .tries = 3,
                           .first_pause = std::chrono::milliseconds(10),
                           .longest_pause = std::chrono::milliseconds(20)};
  auto r = run_list(pool, list, options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::migration_failed);
  EXPECT_TRUE(r.error().transient());
  EXPECT_EQ(r.error().message(),
            "while executing migration 2: server error 55P03: canceling statement due to lock "
            "timeout");

  // A stop asked for while the migration gives way ends the run between its tries.
  RunOptions stopping = options;
  stopping.tries = 100;
  stopping.stop_requested = [] { return true; };
  auto stopped = run_until_applied(pool, list, stopping);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind(), Error::Kind::stopped);
  EXPECT_EQ(stopped.error().message(), "migrations stopped before they were all applied");

  ASSERT_TRUE(holder->execute_script("COMMIT").has_value());
  const Migration broken[] = {list[0], {2, "broken", "SELECT * FROM no_such_table;"}};
  auto b = run_list(pool, broken, options);
  ASSERT_FALSE(b.has_value());
  EXPECT_FALSE(b.error().transient());
  EXPECT_TRUE(run_until_applied(pool, list, options).has_value());
}

// Every log line while it lives.
class LogCapture {
 public:
  // `also` sees each line as it is logged, on the logging thread (before the run goes on).
  explicit LogCapture(std::function<void(std::string_view)> also = {}) : also_(std::move(also)) {
    log::set_filter_for_testing(*log::Filter::parse("info"));
    log::set_sink_for_testing([this](std::string_view line) {
      {
        const std::scoped_lock lock(mutex_);
        lines_.emplace_back(line);
      }
      if (also_) also_(line);
    });
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    log::set_sink_for_testing(nullptr);
    log::set_filter_for_testing(log::Filter{});
  }
  std::vector<std::string> with(std::string_view text) const {
    const std::scoped_lock lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(text) != l.npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::function<void(std::string_view)> also_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

std::int64_t backend_pid(pg::Connection& conn) {
  auto rows = conn.query("SELECT pg_backend_pid()::int8 AS pid");
  return rows->int8(0, *rows->column("pid", pg::oid::int8)).value();
}

// A migration that gives way says, on the try's line, what it waited for: the table, the lock it
// asked for and the session holding the table, as pg_locks and pg_stat_activity show them.
TEST(Migrations, AMigrationThatGivesWayNamesTheTableTheLockAndItsHolder) {
  struct Case {
    const char* name;
    const char* holder;  // run in the holder's open transaction
    const char* migration;
    const char* lock;
  };
  const Case cases[] = {
      {"a reader beside a column added", "SELECT count(*) FROM held",
       "ALTER TABLE held ADD COLUMN note TEXT;", "AccessExclusiveLock"},
      {"a writer beside an index built", "INSERT INTO held VALUES (1)",
       "CREATE INDEX held_id ON held (id);", "ShareLock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmptyDatabase db;
    pg::Pool pool = open(db.url());
    const Migration list[] = {{1, "held", "CREATE TABLE held (id INT);"},
                              {2, "changed", c.migration}};
    ASSERT_TRUE(run_list(pool, std::span(list).first(1)).has_value());
    pg::Pool holder_pool = open(db.url() + "?application_name=nightly%20report");
    auto holder = holder_pool.acquire();
    ASSERT_TRUE(holder.has_value());
    const std::int64_t pid = backend_pid(*holder);
    ASSERT_TRUE(holder->execute_script((std::string("BEGIN; ") + c.holder).c_str()).has_value());

    LogCapture logs;
    const RunOptions options{.lock_timeout = std::chrono::milliseconds(200),
                             .tries = 3,
                             .first_pause = std::chrono::milliseconds(10),
                             .longest_pause = std::chrono::milliseconds(20)};
    auto r = run_list(pool, list, options);
    ASSERT_TRUE(holder->execute_script("ROLLBACK").has_value());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().transient());
    const auto lines = logs.with("migration gave way to running programs; trying it again");
    ASSERT_EQ(lines.size(), 2u);  // one per try given up, the last one is the error
    const std::string in_its_way = fmt::format(
        "table=held lock={} holder_pid={} holder_application_name=nightly report ", c.lock, pid);
    std::size_t named = 0;
    for (const std::string& line : lines) {
      EXPECT_NE(line.find("version=2 "), line.npos) << line;
      EXPECT_NE(line.find("waited_ms="), line.npos) << line;
      named += line.find(in_its_way) != line.npos ? 1 : 0;
    }
    // A try's wait is seen from another session while it lasts (a quarter of the lock timeout
    // apart): at least one of them names it.
    EXPECT_GE(named, 1u) << lines.front();
  }
}

// A program whose run waits for another program's run (the advisory lock) says whom it waits
// for, and a stop ends that wait: the other run may give way for as long as its holder keeps a
// table.
TEST(Migrations, AStopEndsTheWaitForAnotherProgramsRun) {
  // The programs name their sessions; the holder's name is what the waiting run reports.
  pg::set_application_name("trelvon-migrations-test");
  struct Unname {
    ~Unname() { pg::set_application_name(""); }
  } unname;
  EmptyDatabase db;
  pg::Pool pool = open(db.url());
  const Migration list[] = {{1, "held", "CREATE TABLE held (id INT);"},
                            {2, "altered", "ALTER TABLE held ADD COLUMN note TEXT;"}};
  ASSERT_TRUE(run_list(pool, std::span(list).first(1)).has_value());
  pg::Pool holder_pool = open(db.url());
  auto holder = holder_pool.acquire();
  ASSERT_TRUE(holder->execute_script("BEGIN; SELECT count(*) FROM held").has_value());

  LogCapture logs;
  // The first run holds the advisory lock while its migration gives way to the holder.
  std::atomic<bool> first_stop{false};
  RunOptions first_options{.lock_timeout = std::chrono::milliseconds(50),
                           .first_pause = std::chrono::milliseconds(10),
                           .longest_pause = std::chrono::milliseconds(50)};
  first_options.stop_requested = [&] { return first_stop.load(); };
  auto first =
      std::async(std::launch::async, [&] { return run_until_applied(pool, list, first_options); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (logs.with("migration gave way").empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool gave_way = !logs.with("migration gave way").empty();
  if (!gave_way) first_stop = true;  // so that the first run ends all the same
  ASSERT_TRUE(gave_way);

  pg::Pool second_pool = open(db.url());
  std::atomic<bool> second_stop{false};
  RunOptions second_options = first_options;
  second_options.stop_requested = [&] { return second_stop.load(); };
  auto second = std::async(std::launch::async,
                           [&] { return run_until_applied(second_pool, list, second_options); });
  while (logs.with("waiting for another program's migrations to end").empty() &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  second_stop = true;
  const bool ended = second.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Whatever happened, the holder ends and the first run with it.
  ASSERT_TRUE(holder->execute_script("ROLLBACK").has_value());
  auto first_result = first.get();
  ASSERT_TRUE(ended) << "the second run did not end on its stop";
  auto second_result = second.get();
  ASSERT_FALSE(second_result.has_value());
  EXPECT_EQ(second_result.error().kind(), Error::Kind::stopped);
  EXPECT_TRUE(first_result.has_value()) << first_result.error().message();
  const auto waits = logs.with("waiting for another program's migrations to end");
  ASSERT_FALSE(waits.empty());
  EXPECT_EQ(waits.front().find("holder_pid=0 "), std::string::npos) << waits.front();
  EXPECT_NE(waits.front().find("holder_application_name=trelvon-migrations-test "),
            std::string::npos)
      << waits.front();
}

// Waits up to `bound` for `done`; whether it came.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A stop cancels the migration statement running on the server (it would run a minute): the
// server process is back to idle at once, its migration rolled back, and the run ends as
// stopped; the migrations applied before stay, the later ones wait for the next run.
TEST(Migrations, AStopCancelsTheStatementInProgressOnTheServer) {
  EmptyDatabase db;
  pg::Pool pool = open(db.url());
  pg::Pool observer = open(db.url());
  const Migration list[] = {
      {1, "first", "CREATE TABLE first (id INT);"},
      {2, "slow", "CREATE TABLE slow (id INT); SELECT pg_sleep(60) /* slow */;"},
      {3, "third", "CREATE TABLE third (id INT);"}};
  std::atomic<bool> stop{false};
  RunOptions options;
  options.stop_requested = [&] { return stop.load(); };
  auto run = std::async(std::launch::async, [&] { return run_list(pool, list, options); });
  auto slow_statements = [&] {
    return strings(observer,
                   "SELECT count(*)::text AS v FROM pg_stat_activity WHERE state = 'active' "
                   "AND query LIKE '%pg_sleep(60) /* slow */%' AND pid <> pg_backend_pid()");
  };
  ASSERT_TRUE(wait_for([&] { return slow_statements() == std::vector<std::string>{"1"}; },
                       std::chrono::seconds(30)));
  stop = true;
  const auto stopped_at = std::chrono::steady_clock::now();
  const bool gone = wait_for([&] { return slow_statements() == std::vector<std::string>{"0"}; },
                             std::chrono::seconds(10));
  const auto left_after = std::chrono::steady_clock::now() - stopped_at;
  if (!gone) {
    // So that the run ends all the same.
    exec(observer,
         "SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE query LIKE "
         "'%pg_sleep(60) /* slow */%' AND pid <> pg_backend_pid()");
  }
  auto result = run.get();
  ASSERT_TRUE(gone) << "the statement ran on after the stop";
  RecordProperty(
      "statement_left_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left_after).count()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), Error::Kind::stopped);
  EXPECT_EQ(strings(observer, "SELECT version::text AS v FROM _schema_migrations"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(strings(observer,
                    "SELECT tablename::text AS v FROM pg_tables WHERE schemaname = "
                    "current_schema() AND tablename IN ('first', 'slow', 'third')"),
            std::vector<std::string>{"first"});
}

// A stop requested once a migration is applied is seen before the next one starts.
TEST(Migrations, AStopIsSeenBetweenTwoMigrations) {
  EmptyDatabase db;
  pg::Pool pool = open(db.url());
  const Migration list[] = {{1, "first", "CREATE TABLE first (id INT);"},
                            {2, "second", "CREATE TABLE second (id INT);"},
                            {3, "third", "CREATE TABLE third (id INT);"}};
  LogCapture logs;
  RunOptions options;
  options.stop_requested = [&] { return !logs.with("migration applied").empty(); };
  auto result = run_list(pool, list, options);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), Error::Kind::stopped);
  EXPECT_EQ(strings(pool, "SELECT version::text AS v FROM _schema_migrations"),
            std::vector<std::string>{"1"});
}

// A migration whose session ends under it (here the server ends it from inside the migration,
// the first `ends` times: a sequence counts the tries, outside their transactions) is run again
// on a new session: nothing of an ended try is kept (the table it created is created again),
// each end is logged with the migration and what ended it, and past `session_tries` sessions
// the run ends with the last end. A stop during the pause after an end ends the run.
TEST(Migrations, AMigrationWhoseSessionEndsIsRunAgainOnANewSession) {
  struct Case {
    const char* name;
    int ends;      // tries whose session ends
    bool stop;     // a stop asked for once the first end is logged
    bool applied;  // the run ends with both migrations applied
    int lines;     // ends logged
  };
  const Case cases[] = {
      {"once", 1, false, true, 1},
      {"on every try", 1000, false, false, 2},
      {"once, then a stop", 1, true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmptyDatabase db;
    pg::Pool pool = open(db.url());
    const std::string ending = fmt::format(
        "CREATE TABLE second (id INT); SELECT CASE WHEN nextval('tries') <= {} THEN "
        "pg_terminate_backend(pg_backend_pid()) END;",
        c.ends);
    const Migration list[] = {{1, "first", "CREATE TABLE first (id INT); CREATE SEQUENCE tries;"},
                              {2, "ending", ending}};
    LogCapture logs;
    const char* const ended = "the migrations' session ended under them; running them again";
    RunOptions options{.first_pause = std::chrono::milliseconds(c.stop ? 60'000 : 10),
                       .longest_pause = std::chrono::milliseconds(c.stop ? 60'000 : 20),
                       .session_tries = 3};
    options.stop_requested = [&] { return c.stop && !logs.with(ended).empty(); };
    auto r = run_until_applied(pool, list, options);
    const auto lines = logs.with(ended);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(c.lines));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find(fmt::format("try={} tries=3 version=2 said=", i + 1)), lines[i].npos)
          << lines[i];
    }
    // The server's end is no failed rollback nor a lock left behind.
    EXPECT_TRUE(logs.with("rolling back a failed migration failed").empty());
    EXPECT_TRUE(logs.with("releasing the migration lock failed").empty());
    if (c.applied) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(strings(pool, "SELECT version::text AS v FROM _schema_migrations ORDER BY version"),
                (std::vector<std::string>{"1", "2"}));
      continue;
    }
    ASSERT_FALSE(r.has_value());
    if (c.stop) {
      EXPECT_EQ(r.error().kind(), Error::Kind::stopped);
    } else {
      EXPECT_EQ(r.error().kind(), Error::Kind::migration_failed);
      EXPECT_TRUE(r.error().session_ended());
      EXPECT_FALSE(r.error().transient());
      // How many sessions ended, and what the server said last: an operator's end (the
      // migration's own terminate), not a broken connection.
      EXPECT_TRUE(r.error().message().starts_with(
          "while executing migration 2: the database was lost on each of 3 tries over "))
          << r.error().message();
      EXPECT_TRUE(r.error().message().ends_with(
          " s (3 sessions ended under the migrations, 0 connections could not be made); the "
          "last: database connection lost: an operator ended the session (57P01: a terminate, "
          "or a shutdown or restart of the server)"))
          << r.error().message();
      EXPECT_EQ(r.error().lost_tries().tries, 3);
    }
    EXPECT_EQ(strings(pool, "SELECT version::text AS v FROM _schema_migrations"),
              std::vector<std::string>{"1"});
    EXPECT_EQ(strings(pool, "SELECT coalesce(to_regclass('second')::text, 'none') AS v"),
              std::vector<std::string>{"none"});
  }
}

// A database that cannot be reached while the run reconnects (here its connections are refused
// from the moment the migration's session ends, as while a server restarts) costs a try with its
// pause per refused connection, like a session that ends: the run goes on once it is back within
// the tries, ends after the last naming the ends and the refusals and what the server said last,
// and a stop during a pause ends it at once.
TEST(Migrations, ARefusedConnectionIsATryWithItsPause) {
  struct Case {
    const char* name;
    int refused;  // tries refused before connections are allowed again (-1: never)
    // Connections are refused from the run's start (no session ends under it), its pauses last
    // a minute, and a stop is asked for once the first refusal is logged.
    bool stop;
  };
  const Case cases[] = {
      {"refused twice, then back", 2, false},
      {"refused on every try", -1, false},
      {"refused from the start, then a stop in the pause", -1, true},
  };
  const char* const ended = "the migrations' session ended under them; running them again";
  const char* const unreached = "the migrations could not reach the database; trying a new session";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmptyDatabase db;
    const std::string name = db.url().substr(db.url().rfind('/') + 1);
    pg::Pool admin = open(pg_test_support::TestDatabase::admin_url());
    pg::Pool pool = open(db.url());
    const Migration list[] = {
        {1, "first", "CREATE TABLE first (id INT); CREATE SEQUENCE tries;"},
        {2, "ending",
         "CREATE TABLE second (id INT); SELECT CASE WHEN nextval('tries') = 1 THEN "
         "pg_terminate_backend(pg_backend_pid()) END;"}};
    const std::string refuse = fmt::format(
        "ALTER DATABASE \"{0}\" ALLOW_CONNECTIONS false; SELECT pg_terminate_backend(pid, 10000) "
        "FROM pg_stat_activity WHERE datname = '{0}'",
        name);
    const std::string allow = fmt::format("ALTER DATABASE \"{}\" ALLOW_CONNECTIONS true", name);
    int refusals = 0;
    // Acts as each end is logged, before the pause after it: the database refuses connections
    // from the session's end on (its other sessions ended too), and takes them again after
    // `refused` refusals.
    LogCapture logs([&](std::string_view line) {
      if (line.find(ended) != line.npos) exec(admin, refuse.c_str());
      if (line.find(unreached) != line.npos && ++refusals == c.refused) exec(admin, allow.c_str());
    });
    if (c.stop) exec(admin, refuse.c_str());
    RunOptions options{.first_pause = std::chrono::milliseconds(c.stop ? 60'000 : 10),
                       .longest_pause = std::chrono::milliseconds(c.stop ? 60'000 : 40),
                       .session_tries = 5};
    options.stop_requested = [&] { return c.stop && !logs.with(unreached).empty(); };
    const auto started = std::chrono::steady_clock::now();
    auto r = run_until_applied(pool, list, options);
    const auto took = std::chrono::steady_clock::now() - started;
    exec(admin, allow.c_str());
    ASSERT_EQ(logs.with(ended).size(), c.stop ? 0u : 1u);
    const auto lines = logs.with(unreached);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find(fmt::format("try={} tries=5 said=at host ", i + (c.stop ? 1 : 2))),
                lines[i].npos)
          << lines[i];
    }
    if (c.refused > 0) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(lines.size(), static_cast<std::size_t>(c.refused));
      EXPECT_EQ(strings(pool, "SELECT version::text AS v FROM _schema_migrations ORDER BY version"),
                (std::vector<std::string>{"1", "2"}));
      continue;
    }
    ASSERT_FALSE(r.has_value());
    if (c.stop) {
      EXPECT_EQ(r.error().kind(), Error::Kind::stopped);
      EXPECT_EQ(lines.size(), 1u);
      EXPECT_LT(took, std::chrono::seconds(30)) << "the stop waited for the pause's end";
      EXPECT_EQ(strings(pool,
                        "SELECT coalesce(to_regclass('_schema_migrations')::text, 'none') "
                        "AS v"),
                std::vector<std::string>{"none"});
      continue;
    }
    EXPECT_EQ(lines.size(), 3u);
    EXPECT_TRUE(r.error().session_ended());
    EXPECT_EQ(r.error().kind(), Error::Kind::database);
    const std::string message = r.error().message();
    EXPECT_TRUE(message.starts_with(
        "while executing migrations: the database was lost on each of 5 tries over "))
        << message;
    EXPECT_NE(message.find(" s (1 session ended under the migrations, 4 connections could not be "
                           "made); the last: cannot connect to the database at host "),
              message.npos)
        << message;
    EXPECT_TRUE(message.ends_with(fmt::format(", database {}: the connection failed", name)))
        << message;
    EXPECT_EQ(strings(pool, "SELECT version::text AS v FROM _schema_migrations"),
              std::vector<std::string>{"1"});
  }
}

}  // namespace
}  // namespace trelvon::backend_postgres_migrations
