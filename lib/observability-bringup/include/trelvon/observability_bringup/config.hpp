// The node's observability configuration: where the store lives and how its pools, the
// essential-metrics pipeline and the events pipeline are set.
//
//   auto config = ObservabilityConfig::from_env_urls_with_default(node_database_url);
//   if (!config) fail(config.error());   // "postgres: write max connections: ..."
//
// URLs, in this order: TRELVON_OBSERVABILITY_DATABASE_URL (default: the node's database URL),
// TRELVON_OBSERVABILITY_READ_DATABASE_URL (default: the observability URL). Each is a URL with
// the scheme "postgres" or "postgresql", or libpq's keyword form ("host=h dbname=d", no "://").
// URLs are secrets: no error text contains one; a scheme is shown only when it is a well-formed
// scheme name (letters, digits, '+', '-', '.'), otherwise as "[redacted]", since text before
// "://" in a malformed URL may be a password; a URL without one is "the keyword form".
#pragma once

#include <trelvon/env/env.hpp>
#include <trelvon/essential_metrics_config/config.hpp>
#include <trelvon/observability_events_bringup/config.hpp>
#include <trelvon/observability_store_postgres/config.hpp>
#include <trelvon/secret_string/secret_string.hpp>

#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace trelvon::observability_bringup {

// The text before the first "://", or empty.
[[nodiscard]] std::string_view scheme(std::string_view url);

class FromEnvError {
 public:
  enum class Kind {
    database_url,          // "database url: {}"
    read_database_url,     // "read database url: {}"
    unsupported_scheme,    // "unsupported observability database scheme {:?}"
    read_scheme_differs,   // "observability read database scheme {read:?} differs from {write:?}"
    postgres,              // "postgres: {}"
    essential_metrics,     // "essential metrics: {}"
    observability_events,  // "observability events: {}"
  };
  using Source =
      std::variant<std::monostate, env::Error, observability_store_postgres::FromEnvError,
                   essential_metrics_config::FromEnvError,
                   observability_events_bringup::FromEnvError>;

  static FromEnvError database_url(env::Error e) { return {Kind::database_url, std::move(e)}; }
  static FromEnvError read_database_url(env::Error e) {
    return {Kind::read_database_url, std::move(e)};
  }
  // Both take the URLs; only their schemes are kept.
  static FromEnvError unsupported_scheme(std::string_view url);
  static FromEnvError read_scheme_differs(std::string_view write_url, std::string_view read_url);
  static FromEnvError postgres(observability_store_postgres::FromEnvError e) {
    return {Kind::postgres, std::move(e)};
  }
  static FromEnvError essential_metrics(essential_metrics_config::FromEnvError e) {
    return {Kind::essential_metrics, std::move(e)};
  }
  static FromEnvError observability_events(observability_events_bringup::FromEnvError e) {
    return {Kind::observability_events, std::move(e)};
  }

  Kind kind() const { return kind_; }
  std::string message() const;
  std::vector<std::string> causes() const;
  std::string debug() const;

 private:
  FromEnvError(Kind kind, Source source, std::string write = {}, std::string read = {})
      : kind_(kind), source_(std::move(source)), write_(std::move(write)), read_(std::move(read)) {}
  Kind kind_;
  Source source_;
  std::string write_;  // the shown schemes
  std::string read_;
};

struct Db {
  std::variant<observability_store_postgres::PostgresConfig> backend;

  [[nodiscard]] static tl::expected<Db, FromEnvError> from_urls_and_env(
      secret_string::SecretString write_url, secret_string::SecretString read_url);
};

struct ObservabilityConfig {
  Db db;
  essential_metrics_config::EssentialMetricsConfig essential_metrics;
  observability_events_bringup::ObservabilityEventsConfig observability_events;

  [[nodiscard]] static tl::expected<ObservabilityConfig, FromEnvError> from_env_urls_with_default(
      const secret_string::SecretString& database_url);
  [[nodiscard]] static tl::expected<ObservabilityConfig, FromEnvError> from_urls_and_env(
      secret_string::SecretString write_url, secret_string::SecretString read_url);
};

}  // namespace trelvon::observability_bringup
