#include <trelvon/backend_postgres_migrations/migrations.hpp>

#include <trelvon/log/log.hpp>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <map>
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
    if (auto r = conn_.query("SELECT pg_advisory_unlock($1)", p); !r) {
      // The lock goes with the session: a broken connection is not returned to the pool.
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

// One try of one migration in its own transaction, bookkeeping row included. A failure leaves
// nothing behind (the transaction is rolled back).
tl::expected<void, pg::Error> apply_once(pg::Connection& conn, const Migration& m,
                                         const RunOptions& options) {
  auto failed = [&](pg::Error e) {
    if (auto r = conn.execute_script("ROLLBACK"); !r) {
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
      return fmt::format("while executing migrations: {}", cause_->message());
    case Kind::migration_failed:
      return fmt::format("while executing migration {}: {}", version_, cause_->message());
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

tl::expected<void, Error> run(const pg::Pool& pool, const RunOptions& options) {
  return run_until_applied(pool, migrations(), options);
}

tl::expected<void, Error> run_until_applied(const pg::Pool& pool, std::span<const Migration> list,
                                            const RunOptions& options) {
  for (int round = 1;; ++round) {
    auto r = run_list(pool, list, options);
    if (r || !r.error().transient()) return r;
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
  auto db = [](pg::Error e) { return tl::unexpected(Error::database(std::move(e))); };
  auto conn = pool.acquire();
  if (!conn) return db(conn.error());

  auto name_rows = conn->query("SELECT current_database()::text AS name");
  if (!name_rows) return db(name_rows.error());
  auto name_col = name_rows->column("name", pg::oid::text);
  if (!name_col) return db(name_col.error());
  auto name = name_rows->text(0, *name_col);
  if (!name) return db(name.error());

  pg::Params key;
  key.add_int8(lock_key(*name));
  if (auto r = conn->query("SELECT pg_advisory_lock($1)", key); !r) return db(r.error());
  LockGuard guard(*conn, lock_key(*name));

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
    const int tries = std::max(1, options.tries);
    auto pause = options.first_pause;
    std::chrono::steady_clock::time_point start;
    for (int attempt = 1;; ++attempt) {
      start = std::chrono::steady_clock::now();
      auto r = apply_once(*conn, m, options);
      if (r) break;
      if (!conflict(r.error()) || attempt >= tries) {
        return tl::unexpected(Error::migration_failed(m.version, std::move(r).error()));
      }
      logger.warn("migration gave way to running programs; trying it again",
                  {{"version", m.version},
                   {"try", attempt},
                   {"tries", tries},
                   {"error", r.error().message()},
                   {"retry_in_ms", static_cast<std::int64_t>(pause.count())}});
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

}  // namespace trelvon::backend_postgres_migrations
