// Opening the observability store's two pools.
//
//   auto write = open_write_pool(config.write);   // creates the schema when missing
//   // ... migrate on *write ...
//   auto read = open_read_pool(config.read);      // read-only; requires the schema
//
// Both pools run with the search path `observability` (quoted as an identifier), the
// configured statement time-out and the given `StatementBounds`; the read pool's connections
// default to read-only transactions. Pool defaults otherwise: acquire time-out 30 s, idle time-out
// 600 s, maximum lifetime 1800 s, connections tested before use. Both functions block the calling
// thread.
#pragma once

#include <trelvon/observability_store_postgres/config.hpp>
#include <trelvon/postgres_schema_pool/schema_pool.hpp>

namespace trelvon::observability_store_postgres {

class SchemaPoolError {
 public:
  enum class Kind { url, connect };
  // "invalid observability database URL: {}" | "connecting the observability pool: {}"
  SchemaPoolError(Kind kind, std::string source_message, std::string source_debug)
      : kind_(kind), source_(std::move(source_message)), debug_(std::move(source_debug)) {}
  Kind kind() const { return kind_; }
  std::string message() const;
  std::vector<std::string> causes() const { return {source_}; }
  std::string debug() const;

 private:
  Kind kind_;
  std::string source_;
  std::string debug_;
};

class ReadSchemaPoolError {
 public:
  enum class Kind { url, connect };
  // "invalid observability database URL: {}" | "connecting the observability read pool: {}"
  ReadSchemaPoolError(Kind kind, std::string source_message, std::string source_debug)
      : kind_(kind), source_(std::move(source_message)), debug_(std::move(source_debug)) {}
  Kind kind() const { return kind_; }
  std::string message() const;
  std::vector<std::string> causes() const { return {source_}; }
  std::string debug() const;

 private:
  Kind kind_;
  std::string source_;
  std::string debug_;
};

[[nodiscard]] tl::expected<pg::Pool, SchemaPoolError> open_write_pool(
    const PoolConfig& config, const StatementBounds& bounds = {});
[[nodiscard]] tl::expected<pg::Pool, ReadSchemaPoolError> open_read_pool(
    const PoolConfig& config, const StatementBounds& bounds = {});

}  // namespace trelvon::observability_store_postgres
