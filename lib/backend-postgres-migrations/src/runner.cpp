#include <trelvon/backend_postgres_migrations/migrations.hpp>

#include <trelvon/log/log.hpp>
#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/thread.hpp>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace trelvon::backend_postgres_migrations {
namespace {

namespace pg = postgres_pool;
const log::Logger logger{"trelvon_backend_postgres_migrations"};

constexpr const char* create_table = R"sql(CREATE TABLE IF NOT EXISTS _schema_migrations (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMPTZ NOT NULL DEFAULT now(),
    success BOOLEAN NOT NULL,
    checksum BYTEA NOT NULL,
    execution_time BIGINT NOT NULL
))sql";

// FNV-1a: a stable key for the advisory lock, the same in every program using this runner.
std::int64_t lock_key(std::string_view database) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (char c : std::string("trelvon schema migrations ") + std::string(database)) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 0x100000001b3ull;
  }
  return static_cast<std::int64_t>(h);
}

// Releases the advisory lock when the run ends, however it ends.
class LockGuard {
 public:
  LockGuard(pg::Connection& conn, std::int64_t key) : conn_(conn), key_(key) {}
  ~LockGuard() {
    pg::Params p;
    p.add_int8(key_);
    auto r = conn_.query("SELECT pg_advisory_unlock($1)", p);
    // The lock goes with the session: a session that ended took it along, and a broken
    // connection is not returned to the pool.
    if (!r && r.error().kind() != pg::Error::Kind::connection_lost) {
      logger.warn("releasing the migration lock failed", {{"error", r.error().debug()}});
    }
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  pg::Connection& conn_;
  std::int64_t key_;
};

// A conflict with another transaction that a later try can get past: a lock not granted within
// the lock timeout, a deadlock, a serialization failure.
bool conflict(const pg::Error& e) {
  return e.kind() == pg::Error::Kind::server &&
         (e.sqlstate() == "55P03" || e.sqlstate() == "40P01" || e.sqlstate() == "40001");
}

// The run's session ended under it: the server ended it (its idle bound, a restart, an
// operator) or the connection broke. The server rolled the migration in progress back with it,
// and a new session can run the list again. A statement the pool gave up for outliving its
// limit is no such end: run again the same way, it would outlive it again.
bool lost_session(const pg::Error& e) {
  return e.session_ended();
}

// The database could not be reached: a new session could not be made (refused, failed, the
// server starting, stopping or recovering), or the server refused a statement as it ended its
// sessions. A restart shows as a lost session and then as refused connections until the server
// is back; each counts as a try of a new session, with its pause.
bool lost_database(const pg::Error& e) {
  return lost_session(e) || e.outage() == pg::Error::Outage::unreachable;
}

// The longest the server leaves a migration's transaction waiting for the runner's next
// statement before it ends the session (`idle_in_transaction_session_timeout`).
constexpr std::int64_t idle_in_transaction_ms = 3000;

// What ended the session, in the words of the server's reason: its idle bound with the bound
// this runner set ("the server ended the session idle in a transaction for 3 s"), else the
// reason as the pool gives it.
std::string session_end_words(const pg::Error& e) {
  if (e.detail() == "the server ended the session idle in a transaction") {
    return fmt::format("{} for {} s", e.detail(), idle_in_transaction_ms / 1000);
  }
  return e.detail();
}

bool stopping(const RunOptions& options) {
  return options.stop_requested && options.stop_requested();
}

// Sleeps `pause` in short steps; false when a stop was requested meanwhile.
bool pause_unless_stopped(const RunOptions& options, std::chrono::milliseconds pause) {
  constexpr std::chrono::milliseconds step{50};
  const auto until = std::chrono::steady_clock::now() + pause;
  for (;;) {
    if (stopping(options)) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, until - now));
  }
}

std::int64_t ms_since(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

// The session one lock request waits behind, as another session sees it while it waits.
struct LockHolder {
  std::string table;  // the relation, or the lock's type for a lock on something else
  std::string mode;   // the mode asked for ("AccessExclusiveLock")
  std::int64_t pid = 0;
  std::string application_name;
};

// The lock `$1` waits for and the session first in its way, preferring one that holds a lock on
// the same object over one merely queued ahead of it.
constexpr const char* holder_of_wait = R"sql(
SELECT COALESCE(w.relation::regclass::text, w.locktype) AS table_name, w.mode AS mode,
       b.pid::int8 AS pid, COALESCE(a.application_name, '') AS application_name
FROM pg_locks w
CROSS JOIN LATERAL unnest(pg_blocking_pids(w.pid)) AS b(pid)
LEFT JOIN pg_stat_activity a ON a.pid = b.pid
WHERE w.pid = $1::int4 AND NOT w.granted
ORDER BY EXISTS (SELECT 1 FROM pg_locks h
                 WHERE h.pid = b.pid AND h.granted AND h.locktype = w.locktype
                   AND h.database IS NOT DISTINCT FROM w.database
                   AND h.relation IS NOT DISTINCT FROM w.relation) DESC, b.pid
LIMIT 1)sql";

std::optional<LockHolder> read_holder(pg::Rows& rows) {
  if (rows.size() == 0) return std::nullopt;
  auto table = rows.column("table_name", pg::oid::text);
  auto mode = rows.column("mode", pg::oid::text);
  auto pid = rows.column("pid", pg::oid::int8);
  auto app = rows.column("application_name", pg::oid::text);
  if (!table || !mode || !pid || !app) return std::nullopt;
  auto t = rows.text(0, *table);
  auto m = rows.text(0, *mode);
  auto p = rows.int8(0, *pid);
  auto a = rows.text(0, *app);
  if (!t || !m || !p || !a) return std::nullopt;
  return LockHolder{std::move(*t), std::move(*m), *p, std::move(*a)};
}

// Looks, on `conn` (another connection than the try's), at what the session `pid` waits for
// while a try of a migration runs: often enough that a lock request that gives up after the lock
// timeout is seen waiting at least once. Without a connection it sees nothing.
class LockWatch {
 public:
  LockWatch(pg::Connection* conn, std::int64_t pid, std::chrono::milliseconds lock_timeout) {
    if (conn == nullptr || pid == 0) return;
    const auto every = std::max(std::chrono::milliseconds(10), lock_timeout / 4);
    auto thread = task_kit::Thread::spawn({"migration locks", task_kit::small_stack_size},
                                          [conn, pid, every, done = done_, seen = seen_] {
                                            try {
                                              while (!done.wait(task_kit::Deadline::after(every))) {
                                                pg::Params p;
                                                p.add_int8(pid);
                                                auto rows = conn->query(holder_of_wait, p);
                                                if (!rows) return;
                                                if (auto holder = read_holder(*rows)) {
                                                  const std::scoped_lock lock(seen->mutex);
                                                  seen->holder = std::move(holder);
                                                }
                                              }
                                            } catch (...) {
                                              // Only a notice is lost.
                                            }
                                          });
    if (thread) thread_ = std::move(*thread);
  }
  LockWatch(const LockWatch&) = delete;
  LockWatch& operator=(const LockWatch&) = delete;
  ~LockWatch() { (void)finish(); }

  // Ends the watch; the latest wait it saw.
  std::optional<LockHolder> finish() {
    done_.cancel();
    if (thread_.joinable()) thread_.join();
    const std::scoped_lock lock(seen_->mutex);
    return seen_->holder;
  }

 private:
  struct Seen {
    std::mutex mutex;
    std::optional<LockHolder> holder;
  };
  task_kit::CancellationToken done_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  task_kit::Thread thread_;
};

// The session holding the run's advisory lock `key` (see `pg_advisory_lock(bigint)`: the key's
// high half is the class id, its low half the object id).
constexpr const char* run_lock_holder = R"sql(
SELECT 'migrations of another program' AS table_name, 'advisory' AS mode, l.pid::int8 AS pid,
       COALESCE(a.application_name, '') AS application_name
FROM pg_locks l LEFT JOIN pg_stat_activity a ON a.pid = l.pid
WHERE l.locktype = 'advisory' AND l.granted AND l.objsubid = 1
  AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database())
  AND l.classid = (($1::int8 >> 32) & 4294967295)::oid
  AND l.objid = ($1::int8 & 4294967295)::oid
LIMIT 1)sql";

// Takes the run's advisory lock, waiting while another program's run holds it; says whom it
// waits for (at once, then every few seconds). A stop ends the wait (false).
tl::expected<bool, pg::Error> take_run_lock(pg::Connection& conn, std::int64_t key,
                                            const RunOptions& options,
                                            std::chrono::steady_clock::time_point since) {
  constexpr std::chrono::milliseconds poll{250};
  constexpr std::chrono::seconds notice_every{5};
  std::optional<std::chrono::steady_clock::time_point> noticed;
  bool let_go = false;  // the last look found no holder
  for (;;) {
    pg::Params p;
    p.add_int8(key);
    auto taken = conn.query("SELECT pg_try_advisory_lock($1) AS taken", p);
    if (!taken) return tl::unexpected(taken.error());
    auto col = taken->column("taken", pg::oid::boolean);
    if (!col) return tl::unexpected(col.error());
    auto yes = taken->boolean(0, *col);
    if (!yes) return tl::unexpected(yes.error());
    if (*yes) return true;
    const auto now = std::chrono::steady_clock::now();
    if (!noticed || now - *noticed >= notice_every) {
      std::optional<LockHolder> holder;
      if (auto rows = conn.query(run_lock_holder, p)) holder = read_holder(*rows);
      if (holder) {
        noticed = now;
        let_go = false;
        logger.info("waiting for another program's migrations to end",
                    {{"holder_pid", holder->pid},
                     {"holder_application_name", holder->application_name},
                     {"waited_ms", ms_since(since)}});
      } else if (!let_go) {
        // The holder let go between the try and the look: the lock is taken again at once.
        // (Should no holder show a second time in a row, the next look follows the pause.)
        let_go = true;
        logger.info("the program whose migrations this one waited for let go; trying again",
                    {{"waited_ms", ms_since(since)}});
        continue;
      }
    }
    if (!pause_unless_stopped(options, poll)) return false;
  }
}

// The migration session's bounds, each set on its own (a server that refuses one keeps the
// others).
const std::string idle_in_transaction_bound =
    fmt::format("SET idle_in_transaction_session_timeout = {}", idle_in_transaction_ms);
const char* const session_bounds[] = {
    "SET client_connection_check_interval = 1000",
    idle_in_transaction_bound.c_str(),
    "SET tcp_keepalives_idle = 2",
    "SET tcp_keepalives_interval = 1",
    "SET tcp_keepalives_count = 2",
    "SET tcp_user_timeout = 4000",
};

// Cancels the statement running on the run's connection once a stop is requested (asked every
// 50 ms), and again every 250 ms while the run goes on (a request that reaches the session
// between two statements cancels neither): the migration in progress is rolled back at once
// instead of running to its end with its locks, and the run ends as stopped.
class CancelOnStop {
 public:
  CancelOnStop(const RunOptions& options, pg::Canceller canceller) {
    if (!options.stop_requested) return;
    auto thread = task_kit::Thread::spawn(
        {"migrations stop", task_kit::small_stack_size},
        [stop = options.stop_requested, canceller = std::move(canceller), done = done_] {
          try {
            constexpr std::chrono::milliseconds poll{50};
            constexpr std::chrono::milliseconds again{250};
            while (!done.wait(task_kit::Deadline::after(poll))) {
              if (!stop()) continue;
              do {
                (void)canceller.cancel();
              } while (!done.wait(task_kit::Deadline::after(again)));
              return;
            }
          } catch (...) {
            // The run still sees the stop between its statements.
          }
        });
    if (thread) thread_ = std::move(*thread);
  }
  CancelOnStop(const CancelOnStop&) = delete;
  CancelOnStop& operator=(const CancelOnStop&) = delete;
  ~CancelOnStop() {
    done_.cancel();
    if (thread_.joinable()) thread_.join();
  }

 private:
  task_kit::CancellationToken done_;
  task_kit::Thread thread_;
};

// One try of one migration in its own transaction, bookkeeping row included. A failure leaves
// nothing behind: the transaction is rolled back, or, when its session ended, the server rolled
// it back with the session (the error is then the session's end, whatever failed first).
tl::expected<void, pg::Error> apply_once(pg::Connection& conn, const Migration& m,
                                         const RunOptions& options) {
  auto failed = [&](pg::Error e) {
    if (lost_session(e)) return tl::unexpected(std::move(e));
    if (auto r = conn.execute_script("ROLLBACK"); !r) {
      if (lost_session(r.error())) return tl::unexpected(std::move(r).error());
      logger.warn("rolling back a failed migration failed", {{"error", r.error().debug()}});
    }
    return tl::unexpected(std::move(e));
  };
  if (auto r = conn.execute_script("BEGIN"); !r) return tl::unexpected(r.error());
  const std::string set_timeout = fmt::format(
      "SET LOCAL lock_timeout = '{}ms'", std::max<std::int64_t>(1, options.lock_timeout.count()));
  if (auto r = conn.execute_script(set_timeout.c_str()); !r) return failed(r.error());
  if (!m.locks.empty()) {
    std::string locks(m.locks);
    if (auto r = conn.execute_script(locks.c_str()); !r) return failed(r.error());
  }
  std::string sql(m.sql);
  if (auto r = conn.execute_script(sql.c_str()); !r) return failed(r.error());
  auto sum = m.checksum();
  pg::Params row;
  row.add_int8(m.version).add_text(m.description).add_bytea(sum);
  if (auto r = conn.query("INSERT INTO _schema_migrations "
                          "(version, description, success, checksum, execution_time) "
                          "VALUES ($1, $2, TRUE, $3, -1)",
                          row);
      !r) {
    return failed(r.error());
  }
  if (auto r = conn.execute_script("COMMIT"); !r) return failed(r.error());
  return {};
}

}  // namespace

std::array<std::uint8_t, 48> Migration::checksum() const {
  std::array<std::uint8_t, 48> out{};
  unsigned int len = 0;
  EVP_Digest(sql.data(), sql.size(), out.data(), &len, EVP_sha384(), nullptr);
  return out;
}

std::string Error::message() const {
  switch (kind_) {
    case Kind::database:
      return fmt::format("while executing migrations: {}{}",
                         lost_.tries > 0 ? lost_tries_text() : "", cause_->message());
    case Kind::migration_failed:
      return fmt::format("while executing migration {}: {}{}", version_,
                         lost_.tries > 0 ? lost_tries_text() : "", cause_->message());
    case Kind::partially_applied:
      return fmt::format(
          "migration {} is partially applied; fix and remove its row from the "
          "_schema_migrations table",
          version_);
    case Kind::unknown_version:
      return fmt::format(
          "migration {} was previously applied but is missing in the resolved migrations",
          version_);
    case Kind::modified:
      return fmt::format("migration {} was previously applied but has been modified", version_);
    case Kind::newer_database:
      return fmt::format(
          "migration {} is the database's newest, but the newest this program knows is {}: this "
          "database was migrated by a newer build",
          version_, known_);
    case Kind::stopped:
      return "migrations stopped before they were all applied";
  }
  return "migration error";
}

bool Error::transient() const {
  return kind_ == Kind::migration_failed && cause_ && conflict(*cause_);
}

bool Error::session_ended() const {
  return (kind_ == Kind::migration_failed || kind_ == Kind::database) && cause_ &&
         lost_database(*cause_);
}

Error Error::after_lost_tries(LostTries lost) && {
  lost_ = lost;
  return std::move(*this);
}

std::string Error::lost_tries_text() const {
  const auto s = [](int n) { return n == 1 ? "" : "s"; };
  return fmt::format(
      "the database was lost on each of {} tries over {:.1f} s ({} session{} ended under the "
      "migrations, {} connection{} could not be made); the last: ",
      lost_.tries, static_cast<double>(lost_.over.count()) / 1000.0, lost_.sessions_ended,
      s(lost_.sessions_ended), lost_.not_connected, s(lost_.not_connected));
}

std::vector<std::string> Error::causes() const {
  if (cause_) return {cause_->message()};
  return {};
}

std::string Error::debug() const {
  switch (kind_) {
    case Kind::database:
      return fmt::format("Database({})", cause_->debug());
    case Kind::migration_failed:
      return fmt::format("MigrationFailed {{ version: {}, source: {} }}", version_,
                         cause_->debug());
    case Kind::partially_applied:
      return fmt::format("PartiallyApplied({})", version_);
    case Kind::unknown_version:
      return fmt::format("VersionMissing({})", version_);
    case Kind::modified:
      return fmt::format("VersionMismatch({})", version_);
    case Kind::newer_database:
      return fmt::format("NewerDatabase {{ known: {}, applied: {} }}", known_, version_);
    case Kind::stopped:
      return "Stopped";
  }
  return "Unknown";
}

namespace {
tl::expected<void, Error> run_list_since(const pg::Pool& pool, std::span<const Migration> list,
                                         const RunOptions& options,
                                         std::chrono::steady_clock::time_point since);
}  // namespace

tl::expected<void, Error> run(const pg::Pool& pool, const RunOptions& options) {
  return run_until_applied(pool, migrations(), options);
}

tl::expected<void, Error> run_until_applied(const pg::Pool& pool, std::span<const Migration> list,
                                            const RunOptions& options) {
  const auto since = std::chrono::steady_clock::now();
  const int session_tries = std::max(1, options.session_tries);
  int sessions = 1;
  Error::LostTries lost;
  auto session_pause = options.first_pause;
  for (int round = 1;; ++round) {
    auto r = run_list_since(pool, list, options, since);
    if (r) return r;
    if (r.error().session_ended()) {
      // The session ended under the run, or no new one could be made (a restart shows as both,
      // one after the other): each is a try with its pause, so that a server that comes back
      // within the tries is waited for.
      const bool ended = r.error().cause()->kind() != pg::Error::Kind::connect;
      ++lost.tries;
      ++(ended ? lost.sessions_ended : lost.not_connected);
      lost.over = std::chrono::milliseconds(ms_since(since));
      if (sessions >= session_tries) {
        return tl::unexpected(std::move(r).error().after_lost_tries(lost));
      }
      // The server rolled the migration in progress back with the session, and the advisory
      // lock went with it: the next round starts on a new session and reads again what is
      // applied (a commit whose answer the end cut off may have gone through).
      log::Fields fields{{"try", sessions}, {"tries", session_tries}};
      if (r.error().kind() == Error::Kind::migration_failed) {
        fields.emplace_back("version", r.error().version());
      }
      fields.emplace_back("said", session_end_words(*r.error().cause()));
      fields.emplace_back("waited_ms", ms_since(since));
      fields.emplace_back("retry_in_ms", static_cast<std::int64_t>(session_pause.count()));
      logger.warn(ended ? "the migrations' session ended under them; running them again on a new "
                          "one"
                        : "the migrations could not reach the database; trying a new session",
                  std::move(fields));
      ++sessions;
      if (!pause_unless_stopped(options, session_pause)) return tl::unexpected(Error::stopped());
      session_pause = std::min(options.longest_pause, session_pause * 2);
      continue;
    }
    if (!r.error().transient()) return r;
    // The advisory lock was released with the round: another program may take its turn.
    logger.warn("migrations gave up on a conflict with running programs; starting them again",
                {{"round", round},
                 {"error", r.error().message()},
                 {"retry_in_ms", static_cast<std::int64_t>(options.longest_pause.count())}});
    if (!pause_unless_stopped(options, options.longest_pause)) {
      return tl::unexpected(Error::stopped());
    }
  }
}

tl::expected<void, Error> run_list(const pg::Pool& pool, std::span<const Migration> list,
                                   const RunOptions& options) {
  return run_list_since(pool, list, options, std::chrono::steady_clock::now());
}

namespace {
// `since`: when the run began, for the waits it reports.
tl::expected<void, Error> run_list_since(const pg::Pool& pool, std::span<const Migration> list,
                                         const RunOptions& options,
                                         std::chrono::steady_clock::time_point since) {
  // A statement failed; one the stop cancelled ends the run as stopped.
  auto db = [&options](pg::Error e) {
    if (stopping(options)) return tl::unexpected(Error::stopped());
    return tl::unexpected(Error::database(std::move(e)));
  };
  auto conn = pool.acquire();
  if (!conn) return db(conn.error());

  auto name_rows = conn->query("SELECT current_database()::text AS name");
  if (!name_rows) return db(name_rows.error());
  auto name_col = name_rows->column("name", pg::oid::text);
  if (!name_col) return db(name_col.error());
  auto name = name_rows->text(0, *name_col);
  if (!name) return db(name.error());

  // Should the program go while a statement runs (a kill, or a stop's exit past its bound),
  // the server ends the statement within a second instead of running it to its end with its
  // locks: it looks at the client's socket meanwhile (PostgreSQL 14 and later; an older server
  // refuses the setting, and the session keeps its default). A socket that stays open while
  // nothing passes (a partition, a frozen relay or host) is no closed socket: a migration's
  // transaction left waiting for the program's next statement ends the session after
  // `idle_in_transaction_session_timeout` (the runner sends a transaction's statements one after
  // the other, never pausing inside one), and the server gives a peer that no longer
  // acknowledges what it sends, or answers no keepalive probe, up within seconds. Either way the
  // session goes with its locks (the run's advisory lock, and the migration's) instead of holding
  // up every writer for as long as the partition lasts.
  for (const char* set : session_bounds) (void)conn->execute_script(set);

  auto pid_rows = conn->query("SELECT pg_backend_pid()::int8 AS pid");
  if (!pid_rows) return db(pid_rows.error());
  auto pid_col = pid_rows->column("pid", pg::oid::int8);
  if (!pid_col) return db(pid_col.error());
  auto pid = pid_rows->int8(0, *pid_col);
  if (!pid) return db(pid.error());

  // The connection the tries' watches look from, when the pool has room for it.
  std::optional<pg::Connection> watch_conn;
  if (pool.options().max_connections >= 2) {
    if (auto c = pool.acquire()) watch_conn.emplace(std::move(*c));
  }

  auto taken = take_run_lock(*conn, lock_key(*name), options, since);
  if (!taken) return db(taken.error());
  if (!*taken) return tl::unexpected(Error::stopped());
  LockGuard guard(*conn, lock_key(*name));
  // Ends before the guard releases the lock.
  const CancelOnStop cancel_on_stop(options, conn->canceller());

  if (auto r = conn->execute_script(create_table); !r) return db(r.error());

  auto dirty = conn->query(
      "SELECT version FROM _schema_migrations WHERE success = false ORDER BY version LIMIT 1");
  if (!dirty) return db(dirty.error());
  if (dirty->size() > 0) {
    auto v = dirty->int8(0, *dirty->column("version", pg::oid::int8));
    if (!v) return db(v.error());
    return tl::unexpected(Error::partially_applied(*v));
  }

  auto applied_rows =
      conn->query("SELECT version, checksum FROM _schema_migrations ORDER BY version");
  if (!applied_rows) return db(applied_rows.error());
  auto version_col = applied_rows->column("version", pg::oid::int8);
  auto checksum_col = applied_rows->column("checksum", pg::oid::bytea);
  if (!version_col) return db(version_col.error());
  if (!checksum_col) return db(checksum_col.error());
  std::map<std::int64_t, const Migration*> by_version;
  std::int64_t known = 0;
  for (const Migration& m : list) {
    by_version[m.version] = &m;
    known = std::max(known, m.version);
  }
  std::map<std::int64_t, bool> applied;
  // The newest applied version beyond the list: a newer build migrated this database. Checked
  // after every version the list knows, so that a gap or a changed text below is named first.
  std::int64_t newer = 0;
  for (std::size_t i = 0; i < applied_rows->size(); ++i) {
    auto v = applied_rows->int8(i, *version_col);
    auto c = applied_rows->bytea(i, *checksum_col);
    if (!v) return db(v.error());
    if (!c) return db(c.error());
    if (*v > known) {
      newer = std::max(newer, *v);
      continue;
    }
    auto it = by_version.find(*v);
    if (it == by_version.end()) return tl::unexpected(Error::unknown_version(*v));
    auto expected = it->second->checksum();
    if (!std::equal(c->begin(), c->end(), expected.begin(), expected.end())) {
      return tl::unexpected(Error::modified(*v));
    }
    applied[*v] = true;
  }
  if (newer > 0) return tl::unexpected(Error::newer_database(known, newer));

  for (const Migration& m : list) {
    if (applied.count(m.version) != 0) continue;
    // A stop is seen between two migrations: the ones applied stay, the rest wait for the next
    // start.
    if (stopping(options)) return tl::unexpected(Error::stopped());
    const int tries = std::max(1, options.tries);
    auto pause = options.first_pause;
    std::chrono::steady_clock::time_point start;
    for (int attempt = 1;; ++attempt) {
      start = std::chrono::steady_clock::now();
      LockWatch watch(watch_conn ? &*watch_conn : nullptr, *pid, options.lock_timeout);
      auto r = apply_once(*conn, m, options);
      const std::optional<LockHolder> holder = watch.finish();
      if (r) break;
      // A statement the stop cancelled (or any failure meanwhile): rolled back, and the run ends.
      if (stopping(options)) return tl::unexpected(Error::stopped());
      if (!conflict(r.error()) || attempt >= tries) {
        return tl::unexpected(Error::migration_failed(m.version, std::move(r).error()));
      }
      // What it waited for, when the watch saw the wait: the table, the lock asked for, and the
      // session in its way.
      log::Fields fields{{"version", m.version},
                         {"try", attempt},
                         {"tries", tries},
                         {"error", r.error().message()}};
      if (holder) {
        fields.emplace_back("table", holder->table);
        fields.emplace_back("lock", holder->mode);
        fields.emplace_back("holder_pid", holder->pid);
        fields.emplace_back("holder_application_name", holder->application_name);
      }
      fields.emplace_back("waited_ms", ms_since(since));
      fields.emplace_back("retry_in_ms", static_cast<std::int64_t>(pause.count()));
      logger.warn("migration gave way to running programs; trying it again", std::move(fields));
      if (!pause_unless_stopped(options, pause)) return tl::unexpected(Error::stopped());
      pause = std::min(options.longest_pause, pause * 2);
    }
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
    pg::Params done;
    done.add_int8(micros).add_int8(m.version);
    if (auto r = conn->query("UPDATE _schema_migrations SET execution_time = $1 WHERE version = $2",
                             done);
        !r) {
      return db(r.error());
    }
    logger.info("migration applied", {{"version", m.version}, {"description", m.description}});
  }
  return {};
}
}  // namespace

}  // namespace trelvon::backend_postgres_migrations
