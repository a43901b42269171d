// The engine schema's migrations and the runner that applies them.
//
//   auto pool = postgres_pool::Pool::connect(url, options);
//   if (auto r = backend_postgres_migrations::run(*pool); !r) fail(r.error().message());
//
// `run` holds a session advisory lock (keyed by the database name) on one connection for the
// whole run, so programs starting together apply the list once; it creates the bookkeeping
// table `_schema_migrations`, refuses a database holding a failed, unknown or modified
// migration, and applies each pending migration in its own transaction together with its
// bookkeeping row (execution_time is in microseconds). It blocks the calling thread.
#pragma once

#include <trelvon/postgres_pool/error.hpp>
#include <trelvon/postgres_pool/pool.hpp>

#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trelvon::backend_postgres_migrations {

struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;

  // SHA-384 of the SQL text's bytes.
  std::array<std::uint8_t, 48> checksum() const;
};

// Versions 1 to 27 and 29, ascending.
std::span<const Migration> migrations();

class Error {
 public:
  enum class Kind {
    database,           // a bookkeeping statement failed
    migration_failed,   // a migration's SQL failed (version set); it was rolled back
    partially_applied,  // a row with success = false
    unknown_version,    // applied, but not in the list
    modified,           // applied with another checksum
  };

  static Error database(postgres_pool::Error e) { return Error(Kind::database, 0, std::move(e)); }
  static Error migration_failed(std::int64_t v, postgres_pool::Error e) {
    return Error(Kind::migration_failed, v, std::move(e));
  }
  static Error partially_applied(std::int64_t v) { return Error(Kind::partially_applied, v); }
  static Error unknown_version(std::int64_t v) { return Error(Kind::unknown_version, v); }
  static Error modified(std::int64_t v) { return Error(Kind::modified, v); }

  Kind kind() const { return kind_; }
  std::int64_t version() const { return version_; }
  const std::optional<postgres_pool::Error>& cause() const { return cause_; }

  // "while executing migrations: {}", "while executing migration {}: {}",
  // "migration {} is partially applied; fix and remove its row from the _schema_migrations
  // table", "migration {} was previously applied but is missing in the resolved migrations",
  // "migration {} was previously applied but has been modified"
  std::string message() const;
  std::vector<std::string> causes() const;
  std::string debug() const;

 private:
  Error(Kind kind, std::int64_t version, std::optional<postgres_pool::Error> cause = {})
      : kind_(kind), version_(version), cause_(std::move(cause)) {}
  Kind kind_;
  std::int64_t version_;
  std::optional<postgres_pool::Error> cause_;
};

[[nodiscard]] tl::expected<void, Error> run(const postgres_pool::Pool& pool);

// Runs `list` instead of the engine's migrations (for tests of the runner itself).
[[nodiscard]] tl::expected<void, Error> run_list(const postgres_pool::Pool& pool,
                                                 std::span<const Migration> list);

}  // namespace trelvon::backend_postgres_migrations
