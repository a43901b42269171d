#include <trelvon/observability_bringup/config.hpp>

#include <fmt/format.h>

namespace trelvon::observability_bringup {

namespace osp = observability_store_postgres;
namespace oeb = observability_events_bringup;
using secret_string::SecretString;

std::string_view scheme(std::string_view url) {
  auto at = url.find("://");
  if (at == std::string_view::npos) return {};
  return url.substr(0, at);
}

namespace {

bool well_formed_scheme(std::string_view s) {
  if (s.empty()) return true;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(s[0])) return false;
  for (char c : s) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// libpq's keyword form ("host=... dbname=..."): no "://" and at least one "key=value". An
// empty text is no connection string at all.
bool keyword_form(std::string_view url) {
  return url.find("://") == std::string_view::npos && url.find('=') != std::string_view::npos;
}

// The scheme in quoted debug form, "the keyword form" for a URL without one, or "[redacted]"
// for text that is no scheme name.
std::string shown(std::string_view url, std::string_view s) {
  if (keyword_form(url)) return "the keyword form";
  if (!well_formed_scheme(s)) return "[redacted]";
  return fmt::format("\"{}\"", s);
}

// A PostgreSQL URL, or libpq's keyword form ("host=... dbname=..."), which has no "://".
bool postgres_url(std::string_view url) {
  if (keyword_form(url)) return true;
  const auto s = scheme(url);
  return s == "postgres" || s == "postgresql";
}

}  // namespace

FromEnvError FromEnvError::unsupported_scheme(std::string_view url) {
  return FromEnvError(Kind::unsupported_scheme, std::monostate{}, shown(url, scheme(url)));
}

FromEnvError FromEnvError::read_scheme_differs(std::string_view write_url,
                                               std::string_view read_url) {
  return FromEnvError(Kind::read_scheme_differs, std::monostate{},
                      shown(write_url, scheme(write_url)), shown(read_url, scheme(read_url)));
}

std::string FromEnvError::message() const {
  auto inner = [&] {
    return std::visit(
        [](const auto& e) -> std::string {
          if constexpr (std::is_same_v<std::decay_t<decltype(e)>, std::monostate>) {
            return "";
          } else {
            return e.message();
          }
        },
        source_);
  };
  switch (kind_) {
    case Kind::database_url:
      return "database url: " + inner();
    case Kind::read_database_url:
      return "read database url: " + inner();
    case Kind::unsupported_scheme:
      return "unsupported observability database scheme " + write_;
    case Kind::read_scheme_differs:
      return fmt::format("observability read database scheme {} differs from {}", read_, write_);
    case Kind::postgres:
      return "postgres: " + inner();
    case Kind::essential_metrics:
      return "essential metrics: " + inner();
    case Kind::observability_events:
      return "observability events: " + inner();
  }
  return "observability configuration";
}

std::vector<std::string> FromEnvError::causes() const {
  return std::visit(
      [](const auto& e) -> std::vector<std::string> {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, std::monostate>) {
          return {};
        } else {
          std::vector<std::string> out{e.message()};
          for (auto& c : e.causes()) out.push_back(std::move(c));
          return out;
        }
      },
      source_);
}

std::string FromEnvError::debug() const {
  switch (kind_) {
    case Kind::unsupported_scheme:
      return fmt::format("UnsupportedScheme {{ scheme: {} }}", write_);
    case Kind::read_scheme_differs:
      return fmt::format("ReadSchemeDiffers {{ write: {}, read: {} }}", write_, read_);
    default:
      break;
  }
  const char* name = kind_ == Kind::database_url        ? "DatabaseUrl"
                     : kind_ == Kind::read_database_url ? "ReadDatabaseUrl"
                     : kind_ == Kind::postgres          ? "Postgres"
                     : kind_ == Kind::essential_metrics ? "EssentialMetrics"
                                                        : "ObservabilityEvents";
  auto inner = std::visit(
      [](const auto& e) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, std::monostate>) {
          return "";
        } else {
          return e.debug();
        }
      },
      source_);
  return fmt::format("{}({})", name, inner);
}

tl::expected<Db, FromEnvError> Db::from_urls_and_env(SecretString write_url,
                                                     SecretString read_url) {
  if (!postgres_url(write_url.expose_secret())) {
    return tl::unexpected(FromEnvError::unsupported_scheme(write_url.expose_secret()));
  }
  if (!postgres_url(read_url.expose_secret())) {
    return tl::unexpected(
        FromEnvError::read_scheme_differs(write_url.expose_secret(), read_url.expose_secret()));
  }
  auto pg = osp::PostgresConfig::from_urls_and_env(std::move(write_url), std::move(read_url));
  if (!pg) return tl::unexpected(FromEnvError::postgres(std::move(pg.error())));
  return Db{std::move(*pg)};
}

tl::expected<ObservabilityConfig, FromEnvError> ObservabilityConfig::from_urls_and_env(
    SecretString write_url, SecretString read_url) {
  auto db = Db::from_urls_and_env(std::move(write_url), std::move(read_url));
  if (!db) return tl::unexpected(std::move(db.error()));
  auto essential = essential_metrics_config::EssentialMetricsConfig::from_env();
  if (!essential) {
    return tl::unexpected(FromEnvError::essential_metrics(std::move(essential.error())));
  }
  auto events = oeb::ObservabilityEventsConfig::from_env();
  if (!events) return tl::unexpected(FromEnvError::observability_events(std::move(events.error())));
  return ObservabilityConfig{std::move(*db), std::move(*essential), std::move(*events)};
}

tl::expected<ObservabilityConfig, FromEnvError> ObservabilityConfig::from_env_urls_with_default(
    const SecretString& database_url) {
  auto write = env::or_else<env::NonEmptySecret>("TRELVON_OBSERVABILITY_DATABASE_URL",
                                                 [&] { return database_url; });
  if (!write) return tl::unexpected(FromEnvError::database_url(std::move(write.error())));
  auto read = env::or_else<env::NonEmptySecret>("TRELVON_OBSERVABILITY_READ_DATABASE_URL",
                                                [&] { return *write; });
  if (!read) return tl::unexpected(FromEnvError::read_database_url(std::move(read.error())));
  return from_urls_and_env(std::move(*write), std::move(*read));
}

}  // namespace trelvon::observability_bringup
