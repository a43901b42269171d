// The engine schema's migrations and the runner that applies them.
//
//   auto pool = postgres_pool::Pool::connect(url, options);
//   if (auto r = backend_postgres_migrations::run(*pool); !r) fail(r.error().message());
//
// `run` holds a session advisory lock (keyed by the database name) on one connection for the
// whole run, so programs starting together apply the list once (while another program's run
// holds it, `run` asks for it again every 250 ms, says whom it waits for at INFO "waiting for
// another program's migrations to end" with its `holder_pid` and `holder_application_name` at
// once and every 5 s, or, when the holder let go between the try and the look, "the program
// whose migrations this one waited for let go; trying again", and a stop ends the wait); it
// creates the bookkeeping
// table `_schema_migrations`, refuses a database holding a failed, unknown or modified
// migration, and applies each pending migration in its own transaction together with its
// bookkeeping row (execution_time is in microseconds). It blocks the calling thread.
//
// Beside running programs: every lock a migration asks for is given up after
// `RunOptions::lock_timeout` (so a writer never queues behind the migration's lock request
// longer than that), and a migration that gave up on a lock, or lost a deadlock or a
// serialization conflict, is rolled back and tried again whole after a pause that doubles, up
// to `RunOptions::tries` tries, each logged once ("migration gave way to running programs;
// trying it again") with, when the pool has a second connection to look from, what the try
// waited for: `table`, `lock` (the mode asked for), `holder_pid` and `holder_application_name`
// (the session in its way, from `pg_locks` and `pg_stat_activity`), and `waited_ms` since the
// run began. A migration that changes several tables first
// takes them, with `Migration::locks`, in the order the running writers take them. `run` then
// starts the whole list again while it keeps giving up that way, until it is applied or
// `RunOptions::stop_requested` says to stop; `run_list` gives up after one round. A stop
// cancels the statement in progress on the server; should the program end before (or without)
// that, its session ends the statement within a second of its going
// (`client_connection_check_interval`). Should the path to the server go silent instead (every
// connection up, nothing passing), the server ends the session, with its locks, on its own: a
// transaction left waiting for the program's next statement after 3 s
// (`idle_in_transaction_session_timeout`), a peer that acknowledges nothing or answers no
// keepalive after about 4 s (`tcp_user_timeout`, `tcp_keepalives_*`).
//
// A session that ends under the run (the server's idle bound above, while the program was
// paused; a restart; an operator; a broken connection) takes the migration in progress with it:
// the server rolls its transaction back, so nothing of it is kept, and the advisory lock goes
// too. `run` then runs the list again on a new session, which reads again what is applied,
// after a pause that doubles from `RunOptions::first_pause`, up to `RunOptions::session_tries`
// sessions in all, each end logged ("the migrations' session ended under them; running them
// again on a new one") with the migration's `version` and what ended it in the server's words
// (`said`: "the server ended the session idle in a transaction for 3 s", "an operator ended the
// session (57P01: ...)", "the server closed the connection", ...). A new session that cannot be
// made (the connection refused or failed: a server restarting, starting, recovering) counts as
// such a try too, with its pause ("the migrations could not reach the database; trying a new
// session"), so that a restart within the tries (15.75 s by default) is ridden out; a stop
// during a pause ends the run at once. Past those tries the run ends with the last error, its
// message saying how many tries were lost, how many sessions ended and connections failed, and
// then what the server said last.
//
// Migrations go forward only. A database that holds migrations newer than the newest of the
// list was migrated by a newer build: the run refuses it (`newer_database`, naming both
// versions) and changes nothing. An applied version missing from the list below its newest
// entry is a gap (`unknown_version`): the list lost a migration, or the database holds one
// no build of this list ever had.
#pragma once

#include <trelvon/postgres_pool/error.hpp>
#include <trelvon/postgres_pool/pool.hpp>

#include <tl/expected.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trelvon::backend_postgres_migrations {

struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;
  // Run first in the migration's transaction, and not part of its checksum: LOCK TABLE
  // statements that take the tables the text changes in the order running writers take them,
  // so that a writer and the migration never each hold what the other waits for. Empty when
  // the text locks one table at a time, or its tables in the writers' order already.
  std::string_view locks = {};

  // SHA-384 of the SQL text's bytes.
  std::array<std::uint8_t, 48> checksum() const;
};

// Versions 1 to 29, ascending.
std::span<const Migration> migrations();

struct RunOptions {
  // The longest wait for one lock (`SET LOCAL lock_timeout` in each migration's transaction):
  // what a writer waits at most behind a migration that has not yet got its lock.
  std::chrono::milliseconds lock_timeout{500};
  // Tries of one migration, whole, while it gives up on a lock (SQLSTATE 55P03), a deadlock
  // (40P01) or a serialization failure (40001); the pause after the first is `first_pause`,
  // doubling up to `longest_pause`.
  int tries = 8;
  std::chrono::milliseconds first_pause{250};
  std::chrono::milliseconds longest_pause{4000};
  // Sessions `run` and `run_until_applied` try the list on while each ends under it (the
  // server ended it, or the connection broke) or cannot be made (the connection is refused or
  // fails: `Error::session_ended`), the first included. The pauses between them double from
  // `first_pause` to `longest_pause`: by default 0.25, 0.5, 1, 2, 4, 4 and 4 s, so that the
  // tries cover a server away for 15.75 s (a restart, fast or immediate with its crash
  // recovery, or a server stopped for a few seconds and started again).
  int session_tries = 8;
  // Asked before each migration, between tries, during the pauses and while waiting for
  // another program's run, and every 50 ms from a thread of the run's own while it runs: true
  // cancels the statement in progress on the server (the migration is rolled back) and ends the
  // run with `Kind::stopped`; the migrations applied before stay. Called from two threads.
  std::function<bool()> stop_requested = {};
};

class Error {
 public:
  enum class Kind {
    database,           // a bookkeeping statement failed
    migration_failed,   // a migration's SQL failed (version set); it was rolled back
    partially_applied,  // a row with success = false
    unknown_version,    // applied, not in the list, and not newer than its newest entry
    modified,           // applied with another checksum
    newer_database,     // applied migrations newer than the list's newest (version: the newest)
    stopped,            // `RunOptions::stop_requested` said to stop between tries
  };

  static Error database(postgres_pool::Error e) { return Error(Kind::database, 0, std::move(e)); }
  static Error migration_failed(std::int64_t v, postgres_pool::Error e) {
    return Error(Kind::migration_failed, v, std::move(e));
  }
  static Error partially_applied(std::int64_t v) { return Error(Kind::partially_applied, v); }
  static Error unknown_version(std::int64_t v) { return Error(Kind::unknown_version, v); }
  static Error modified(std::int64_t v) { return Error(Kind::modified, v); }
  static Error stopped() { return Error(Kind::stopped, 0); }
  static Error newer_database(std::int64_t known, std::int64_t applied) {
    Error e(Kind::newer_database, applied);
    e.known_ = known;
    return e;
  }

  Kind kind() const { return kind_; }
  std::int64_t version() const { return version_; }
  // newer_database: the newest version of the list this program runs.
  std::int64_t known() const { return known_; }
  const std::optional<postgres_pool::Error>& cause() const { return cause_; }
  // A migration that gave up on a lock timeout, a deadlock or a serialization failure: running
  // the list again later can succeed.
  [[nodiscard]] bool transient() const;
  // The run's session ended under it (the server ended it, or its connection broke), or a new
  // one could not be made (the database could not be reached, as while it restarts): the
  // migration in progress went with it, and a run on a new session can succeed. A statement
  // the pool gave up for outliving its limit is not such an end.
  [[nodiscard]] bool session_ended() const;

  // The tries a run made in a row on sessions that ended or could not be made, when its last
  // ended it: the tries, of them the sessions that ended and the connections that could not be
  // made, and the time since the run began.
  struct LostTries {
    int tries = 0;
    int sessions_ended = 0;
    int not_connected = 0;
    std::chrono::milliseconds over{0};
  };
  // This error as the end of such tries: its message says so before its cause.
  [[nodiscard]] Error after_lost_tries(LostTries lost) &&;
  const LostTries& lost_tries() const { return lost_; }

  // "while executing migrations: {}", "while executing migration {}: {}" (after the run's last
  // try on a lost database, the cause is led by "the database was lost on each of N tries over
  // S s (A sessions ended under the migrations, B connections could not be made); the last: "),
  // "migration {} is partially applied; fix and remove its row from the _schema_migrations
  // table", "migration {} was previously applied but is missing in the resolved migrations",
  // "migration {} was previously applied but has been modified",
  // "migration {applied} is the database's newest, but the newest this program knows is
  // {known}: this database was migrated by a newer build"
  std::string message() const;
  std::vector<std::string> causes() const;
  std::string debug() const;

 private:
  Error(Kind kind, std::int64_t version, std::optional<postgres_pool::Error> cause = {})
      : kind_(kind), version_(version), cause_(std::move(cause)) {}
  Kind kind_;
  std::int64_t version_;
  std::string lost_tries_text() const;
  std::int64_t known_ = 0;
  std::optional<postgres_pool::Error> cause_;
  LostTries lost_;
};

// The engine's migrations, again and again while a round gives up on a transient conflict
// (each such round logged), and on a new session while a round's session ends under it (up to
// `RunOptions::session_tries`), until they are applied, another error ends them, or a stop.
[[nodiscard]] tl::expected<void, Error> run(const postgres_pool::Pool& pool,
                                            const RunOptions& options = {});

// `list` instead of the engine's migrations, the same way as `run` (for another schema).
[[nodiscard]] tl::expected<void, Error> run_until_applied(const postgres_pool::Pool& pool,
                                                          std::span<const Migration> list,
                                                          const RunOptions& options = {});

// One round of `list`: a migration still giving up after its tries ends it (`transient()`).
[[nodiscard]] tl::expected<void, Error> run_list(const postgres_pool::Pool& pool,
                                                 std::span<const Migration> list,
                                                 const RunOptions& options = {});

}  // namespace trelvon::backend_postgres_migrations
