// Pools bound to one schema: the connection's search path is set at connection start, and the
// schema is checked for (or created) when the pool opens.
//
//   auto options = search_path(PoolOptions{.max_connections = 4}, "observability");
//   auto pool = connect_creating_schema(url, options, "observability");
//
// The schema name goes into SQL only through libpq's identifier quoting, and into the
// connection's server options quoted and escaped, so no name can add SQL or settings.
// Every function blocks the calling thread.
#pragma once

#include <trelvon/postgres_pool/pool.hpp>

#include <tl/expected.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace trelvon::postgres_schema_pool {

namespace pg = postgres_pool;

// `options` with "-c search_path=<schema>" appended to its server options, after one blank
// when they are not empty. The name is double-quoted (so that it keeps its case and
// characters) and blanks and backslashes are escaped as libpq's options string requires.
pg::PoolOptions search_path(pg::PoolOptions options, std::string_view schema);

[[nodiscard]] tl::expected<bool, pg::Error> schema_exists(pg::Connection& conn,
                                                          std::string_view schema);
[[nodiscard]] tl::expected<void, pg::Error> create_schema_if_not_exists(pg::Connection& conn,
                                                                        std::string_view schema);

class ExistingSchemaError {
 public:
  enum class Kind { connect, check, missing };

  static ExistingSchemaError connect(pg::Error e) {
    return ExistingSchemaError(Kind::connect, "", std::move(e));
  }
  static ExistingSchemaError check(std::string schema, pg::Error e) {
    return ExistingSchemaError(Kind::check, std::move(schema), std::move(e));
  }
  static ExistingSchemaError missing(std::string schema) {
    return ExistingSchemaError(Kind::missing, std::move(schema), std::nullopt);
  }

  Kind kind() const { return kind_; }
  // "connecting: {}", "checking for schema {}: {}", "schema {} does not exist"
  std::string message() const;
  std::vector<std::string> causes() const;
  std::string debug() const;

 private:
  ExistingSchemaError(Kind kind, std::string schema, std::optional<pg::Error> source)
      : kind_(kind), schema_(std::move(schema)), source_(std::move(source)) {}
  Kind kind_;
  std::string schema_;
  std::optional<pg::Error> source_;
};

// Opens the pool and fails with `missing` when the schema does not exist.
[[nodiscard]] tl::expected<pg::Pool, ExistingSchemaError> connect_requiring_schema(
    const secret_string::SecretString& url, pg::PoolOptions options, std::string_view schema);
// Opens the pool and creates the schema when it does not exist.
[[nodiscard]] tl::expected<pg::Pool, ExistingSchemaError> connect_creating_schema(
    const secret_string::SecretString& url, pg::PoolOptions options, std::string_view schema);

}  // namespace trelvon::postgres_schema_pool
