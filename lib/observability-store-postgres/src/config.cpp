/*
 * Reads the limits of both pools from the environment and turns one pool's config into connection
 * options. from_urls_and_env pairs each URL with its own connection limit and statement timeout,
 * and a FromEnvError tells which setting was refused. connect_options parses the URL with libpq,
 * keeps the server options it carries and appends the statement timeout through
 * with_server_setting.
 */
#include <trelvon/observability_store_postgres/config.hpp>

#include <fmt/format.h>
#include <libpq-fe.h>

#include <cstring>
#include <memory>

namespace trelvon::observability_store_postgres {

std::string FromEnvError::message() const {
  const char* prefix = "";
  switch (kind_) {
    case Kind::write_max_connections:
      prefix = "write max connections";
      break;
    case Kind::read_max_connections:
      prefix = "read max connections";
      break;
    case Kind::write_statement_timeout:
      prefix = "write statement timeout";
      break;
    case Kind::read_statement_timeout:
      prefix = "read statement timeout";
      break;
  }
  return fmt::format("{}: {}", prefix, source_.message());
}

std::vector<std::string> FromEnvError::causes() const {
  std::vector<std::string> out{source_.message()};
  for (auto& c : source_.causes()) out.push_back(std::move(c));
  return out;
}

std::string FromEnvError::debug() const {
  const char* name = "";
  switch (kind_) {
    case Kind::write_max_connections:
      name = "WriteMaxConnections";
      break;
    case Kind::read_max_connections:
      name = "ReadMaxConnections";
      break;
    case Kind::write_statement_timeout:
      name = "WriteStatementTimeout";
      break;
    case Kind::read_statement_timeout:
      name = "ReadStatementTimeout";
      break;
  }
  return fmt::format("{}({})", name, source_.debug());
}

// Stops at the first setting that fails, so with several bad values only the earliest is reported.
// The defaults allow a write statement ten minutes (600000 ms) but a read only ten seconds.
tl::expected<PostgresConfig, FromEnvError> PostgresConfig::from_urls_and_env(
    secret_string::SecretString write_url, secret_string::SecretString read_url) {
  using K = FromEnvError::Kind;
  auto write_max =
      env::or_parse<env::PositiveU32>("TRELVON_OBSERVABILITY_POSTGRES_MAX_CONNECTIONS", "4");
  if (!write_max) return tl::unexpected(FromEnvError(K::write_max_connections, write_max.error()));
  auto read_max =
      env::or_parse<env::PositiveU32>("TRELVON_OBSERVABILITY_POSTGRES_READ_MAX_CONNECTIONS", "4");
  if (!read_max) return tl::unexpected(FromEnvError(K::read_max_connections, read_max.error()));
  auto write_timeout = env::or_parse<env::ServerDurationMs>(
      "TRELVON_OBSERVABILITY_POSTGRES_STATEMENT_TIMEOUT_MS", "600000");
  if (!write_timeout) {
    return tl::unexpected(FromEnvError(K::write_statement_timeout, write_timeout.error()));
  }
  auto read_timeout = env::or_parse<env::ServerDurationMs>(
      "TRELVON_OBSERVABILITY_POSTGRES_READ_STATEMENT_TIMEOUT_MS", "10000");
  if (!read_timeout) {
    return tl::unexpected(FromEnvError(K::read_statement_timeout, read_timeout.error()));
  }
  return PostgresConfig{PoolConfig{std::move(write_url), *write_max, *write_timeout},
                        PoolConfig{std::move(read_url), *read_max, *read_timeout}};
}

// Appends to what is already there: "-c a=1" followed by statement_timeout and 10000 becomes "-c
// a=1 -c statement_timeout=10000". Nothing is escaped, and the server splits this string at
// spaces, so name and value must contain none.
pg::PoolOptions with_server_setting(pg::PoolOptions options, std::string_view name,
                                    std::string_view value) {
  if (!options.server_options.empty()) options.server_options += ' ';
  options.server_options += fmt::format("-c {}={}", name, value);
  return options;
}

tl::expected<pg::PoolOptions, pg::Error> connect_options(const PoolConfig& config,
                                                         const StatementBounds& bounds) {
  std::string copy(config.url.expose_secret());
  char* err = nullptr;
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> parsed(
      PQconninfoParse(copy.c_str(), &err), &PQconninfoFree);
  // libpq's text may echo the URL: only what is wrong is kept.
  std::string why = pg::describe_refused_url(err != nullptr ? err : "");
  // `why` is built before this point because the text is overwritten and released here. libpq
  // allocated it, so PQfreemem has to free it.
  if (err != nullptr) {
    std::fill(err, err + std::strlen(err), '\0');
    PQfreemem(err);
  }
  // The copy may hold a password: wipe it before it is freed.
  std::fill(copy.begin(), copy.end(), '\0');
  // A null result means libpq refused the URL. It is tested only now so that this path also goes
  // through the clean-up above.
  if (!parsed) return tl::unexpected(pg::Error::invalid_url(std::move(why)));
  pg::PoolOptions options;
  options.max_connections = config.max_connections;
  // The array ends at a null keyword, and `val` is null for a keyword the URL does not set.
  for (auto* o = parsed.get(); o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "options" && o->val != nullptr) {
      options.server_options = o->val;
    }
  }
  // PostgreSQL reads a bare statement_timeout as milliseconds. A limit that truncates to 0 would
  // switch the timeout off.
  const auto limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(config.statement_timeout);
  options.lock_timeout = bounds.lock_timeout;
  options.dead_peer_timeout = bounds.dead_peer_timeout;
  options.give_up_connecting = bounds.give_up_connecting;
  // With a zero cancel_timeout these two fields keep their defaults; the server's own
  // statement_timeout is set below in either case.
  if (bounds.cancel_timeout.count() > 0) {
    options.statement_timeout = limit;
    options.cancel_timeout = bounds.cancel_timeout;
  }
  // Appended last so that it wins over a statement_timeout in the URL's own options: the server
  // applies repeated settings in order.
  return with_server_setting(std::move(options), "statement_timeout",
                             std::to_string(limit.count()));
}

}  // namespace trelvon::observability_store_postgres
