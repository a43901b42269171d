// The observability store's pool settings and the connection options built from them.
//
//   auto config = PostgresConfig::from_urls_and_env(write_url, read_url);
//   auto options = connect_options(config->write);   // "-c statement_timeout=600000"
//   auto bounded = connect_options(config->read, {.lock_timeout = 3500ms, ...});
//
// Settings (positive; zero is refused), read in this order:
//   TRELVON_OBSERVABILITY_POSTGRES_MAX_CONNECTIONS ("4"), _READ_MAX_CONNECTIONS ("4"),
//   _STATEMENT_TIMEOUT_MS ("600000"), _READ_STATEMENT_TIMEOUT_MS ("10000").
// URLs are `SecretString`s: no error or log line of this library contains one or any part of
// one (an unparsable URL fails with the client's "invalid database url").
#pragma once

#include <trelvon/env/env.hpp>
#include <trelvon/postgres_pool/pool.hpp>
#include <trelvon/secret_string/secret_string.hpp>

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace trelvon::observability_store_postgres {

namespace pg = postgres_pool;

inline constexpr std::string_view schema = "observability";

struct PoolConfig {
  secret_string::SecretString url;
  std::uint32_t max_connections = 4;
  std::chrono::nanoseconds statement_timeout{0};
};

// What bounds a pool's statements beyond the server's statement time-out, so that no task or
// reader waits on one for longer than the owner allows (the node: well below its locks'
// lifetime and its stop's grace). Zero leaves each as the server and the system have it.
struct StatementBounds {
  // The longest wait for a lock held elsewhere (SQLSTATE 55P03, nothing written).
  std::chrono::milliseconds lock_timeout{0};
  // When set, the client also gives a statement up at the configured statement time-out (a
  // server process that is stopped or hung never times itself out): it is cancelled and, when
  // not even the cancel is answered within this, its connection is given up.
  std::chrono::milliseconds cancel_timeout{0};
  // How soon a server that vanished is noticed (`PoolOptions::dead_peer_timeout`).
  std::chrono::milliseconds dead_peer_timeout{0};
  // Asked while the pool makes its first connection: true gives it up (a stop at start-up;
  // `PoolOptions::give_up_connecting`).
  std::function<bool()> give_up_connecting{};
};

class FromEnvError {
 public:
  enum class Kind {
    write_max_connections,    // "write max connections: {}"
    read_max_connections,     // "read max connections: {}"
    write_statement_timeout,  // "write statement timeout: {}"
    read_statement_timeout,   // "read statement timeout: {}"
  };
  FromEnvError(Kind kind, env::Error source) : kind_(kind), source_(std::move(source)) {}
  Kind kind() const { return kind_; }
  const env::Error& source() const { return source_; }
  std::string message() const;
  std::vector<std::string> causes() const;
  std::string debug() const;

 private:
  Kind kind_;
  env::Error source_;
};

struct PostgresConfig {
  PoolConfig write;
  PoolConfig read;

  [[nodiscard]] static tl::expected<PostgresConfig, FromEnvError> from_urls_and_env(
      secret_string::SecretString write_url, secret_string::SecretString read_url);
};

// The URL's own `options` (if any), then "-c statement_timeout=<ms>", as the pool's server
// options, with `bounds`; fails with the client's `invalid_url` error when the URL does not
// parse.
[[nodiscard]] tl::expected<pg::PoolOptions, pg::Error> connect_options(
    const PoolConfig& config, const StatementBounds& bounds = {});

// `options` with "-c <name>=<value>" appended after one blank.
[[nodiscard]] pg::PoolOptions with_server_setting(pg::PoolOptions options, std::string_view name,
                                                  std::string_view value);

}  // namespace trelvon::observability_store_postgres
