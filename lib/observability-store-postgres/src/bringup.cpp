/*
 * Opens the two connection pools of the store, one for writes and one for reads, and words the
 * errors of each. Both openers take the same path: connect_options turns the config into pool
 * options, search_path adds the schema to them, and a postgres_schema_pool call connects. A
 * failure in the first step is reported as kind `url`, one in the last as kind `connect`. The
 * write pool connects through the call that creates the schema, the read pool through the one that
 * requires it.
 */
#include <trelvon/observability_store_postgres/bringup.hpp>

namespace trelvon::observability_store_postgres {

namespace psp = postgres_schema_pool;

std::string SchemaPoolError::message() const {
  return (kind_ == Kind::url ? "invalid observability database URL: "
                             : "connecting the observability pool: ") +
         source_;
}
std::string SchemaPoolError::debug() const {
  return (kind_ == Kind::url ? "Url(" : "Connect(") + debug_ + ")";
}
std::string ReadSchemaPoolError::message() const {
  return (kind_ == Kind::url ? "invalid observability database URL: "
                             : "connecting the observability read pool: ") +
         source_;
}
std::string ReadSchemaPoolError::debug() const {
  return (kind_ == Kind::url ? "Url(" : "Connect(") + debug_ + ")";
}

tl::expected<pg::Pool, SchemaPoolError> open_write_pool(const PoolConfig& config,
                                                        const StatementBounds& bounds) {
  using K = SchemaPoolError::Kind;
  auto options = connect_options(config, bounds);
  if (!options)
    return tl::unexpected(
        SchemaPoolError(K::url, options.error().message(), options.error().debug()));
  auto pool = psp::connect_creating_schema(config.url,
                                           psp::search_path(std::move(*options), schema), schema);
  if (!pool)
    return tl::unexpected(
        SchemaPoolError(K::connect, pool.error().message(), pool.error().debug()));
  return std::move(*pool);
}

tl::expected<pg::Pool, ReadSchemaPoolError> open_read_pool(const PoolConfig& config,
                                                           const StatementBounds& bounds) {
  using K = ReadSchemaPoolError::Kind;
  auto options = connect_options(config, bounds);
  if (!options) {
    return tl::unexpected(
        ReadSchemaPoolError(K::url, options.error().message(), options.error().debug()));
  }
  // Transactions on this pool start read-only, so the server refuses a write sent here by mistake.
  // It is a session default, not a permission: a transaction that asks for READ WRITE still gets
  // it.
  auto read_only = with_server_setting(std::move(*options), "default_transaction_read_only", "on");
  auto pool = psp::connect_requiring_schema(config.url,
                                            psp::search_path(std::move(read_only), schema), schema);
  if (!pool) {
    return tl::unexpected(
        ReadSchemaPoolError(K::connect, pool.error().message(), pool.error().debug()));
  }
  return std::move(*pool);
}

}  // namespace trelvon::observability_store_postgres
