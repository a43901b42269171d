/*
 * Builds the server option that binds connections to one schema, and opens pools whose schema has
 * been found or created. The caller passes its options through search_path first, then hands them
 * with the same name to a connect function. Both connect functions share one path: open the pool,
 * take a connection, look the schema up, then fail or create it when it is absent. The first
 * failing step ends that path.
 */
#include <trelvon/postgres_schema_pool/schema_pool.hpp>

#include <fmt/format.h>

namespace trelvon::postgres_schema_pool {

// Two layers of quoting, and their order matters: first the SQL identifier, then libpq's options
// string, whose escapes must also cover what the identifier holds. The name a"b\c is "a""b\c"
// after the first loop and "a""b\\c" after the second.
pg::PoolOptions search_path(pg::PoolOptions options, std::string_view schema) {
  std::string quoted = "\"";
  for (char c : schema) {
    if (c == '"') quoted += '"';  // doubled inside a quoted identifier
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  for (char c : quoted) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '\\') {
      escaped += '\\';
    }
    escaped += c;
  }
  if (!options.server_options.empty()) options.server_options += ' ';
  options.server_options += "-c search_path=" + escaped;
  return options;
}

tl::expected<bool, pg::Error> schema_exists(pg::Connection& conn, std::string_view schema) {
  pg::Params p;
  p.add_text(schema);
  // EXISTS yields one row whether or not the schema is there, so row 0 can be read below. The
  // comparison is exact, case included.
  auto rows = conn.query(
      "SELECT EXISTS(SELECT 1 FROM pg_catalog.pg_namespace WHERE nspname = $1) AS present", p);
  if (!rows) return tl::unexpected(rows.error());
  auto col = rows->column("present", pg::oid::boolean);
  if (!col) return tl::unexpected(col.error());
  return rows->boolean(0, *col);
}

tl::expected<void, pg::Error> create_schema_if_not_exists(pg::Connection& conn,
                                                          std::string_view schema) {
  auto quoted = conn.quote_identifier(schema);
  if (!quoted) return tl::unexpected(quoted.error());
  std::string sql = "CREATE SCHEMA IF NOT EXISTS " + *quoted;
  return conn.execute_script(sql.c_str());
}

std::string ExistingSchemaError::message() const {
  // source_ is dereferenced only for connect and check, whose factories set it; missing carries
  // none.
  switch (kind_) {
    case Kind::connect:
      return "connecting: " + source_->message();
    case Kind::check:
      return fmt::format("checking for schema {}: {}", schema_, source_->message());
    case Kind::missing:
      return fmt::format("schema {} does not exist", schema_);
  }
  return "schema error";
}

std::vector<std::string> ExistingSchemaError::causes() const {
  if (source_) return {source_->message()};
  return {};
}

std::string ExistingSchemaError::debug() const {
  switch (kind_) {
    case Kind::connect:
      return "Connect(" + source_->debug() + ")";
    case Kind::check:
      return fmt::format("Check {{ schema: {:?}, source: {} }}", schema_, source_->debug());
    case Kind::missing:
      return fmt::format("Missing {{ schema: {:?} }}", schema_);
  }
  return "Unknown";
}

namespace {

enum class create : bool { no, yes };

tl::expected<pg::Pool, ExistingSchemaError> connect_with_schema(
    const secret_string::SecretString& url, pg::PoolOptions options, std::string_view schema,
    create mode) {
  // PostgreSQL accepts a search path naming a schema that does not exist yet, so the pool can open
  // before the check.
  auto pool = pg::Pool::connect(url, std::move(options));
  if (!pool) return tl::unexpected(ExistingSchemaError::connect(pool.error()));
  auto conn = pool->acquire();
  if (!conn) return tl::unexpected(ExistingSchemaError::connect(conn.error()));
  auto exists = schema_exists(*conn, schema);
  if (!exists) {
    return tl::unexpected(ExistingSchemaError::check(std::string(schema), exists.error()));
  }
  // CREATE SCHEMA needs the CREATE privilege on the database even when the schema exists, so
  // looking first lets a role without it open the pool.
  if (!*exists) {
    if (mode == create::no) {
      return tl::unexpected(ExistingSchemaError::missing(std::string(schema)));
    }
    if (auto r = create_schema_if_not_exists(*conn, schema); !r) {
      return tl::unexpected(ExistingSchemaError::check(std::string(schema), r.error()));
    }
  }
  return std::move(*pool);
}

}  // namespace

tl::expected<pg::Pool, ExistingSchemaError> connect_requiring_schema(
    const secret_string::SecretString& url, pg::PoolOptions options, std::string_view schema) {
  return connect_with_schema(url, std::move(options), schema, create::no);
}

tl::expected<pg::Pool, ExistingSchemaError> connect_creating_schema(
    const secret_string::SecretString& url, pg::PoolOptions options, std::string_view schema) {
  return connect_with_schema(url, std::move(options), schema, create::yes);
}

}  // namespace trelvon::postgres_schema_pool
