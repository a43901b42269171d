// HttpConfig: whether the node's main HTTP server runs and where it listens.
//
//   auto http = HttpConfig::from_env();   // TRELVON_HTTP_ENABLED, then TRELVON_HTTP_ADDR
//   if (!http) return fail(http.error().message());   // "enabled: error reading ..."
//
// `TRELVON_HTTP_ENABLED` takes exactly "true" or "false" (default "false");
// `TRELVON_HTTP_ADDR` a socket address (default "0.0.0.0:24119"). Reads the process
// environment: call it at start-up, before other threads change the environment.
#pragma once

#include <trelvon/env/env.hpp>

#include <tl/expected.hpp>

#include <string>
#include <vector>

namespace trelvon::http_config {

// The first setting that could not be read, with the reader's error as its cause.
struct FromEnvError {
  enum class Kind : std::uint8_t { Enabled, Addr };
  Kind kind;
  env::Error source;

  // "enabled: {}" | "addr: {}"
  [[nodiscard]] std::string message() const;
  // The reader's text, then its own causes.
  [[nodiscard]] std::vector<std::string> causes() const;
  // `Enabled(Error { key: "TRELVON_HTTP_ENABLED", ... })`
  [[nodiscard]] std::string debug() const;
};

struct HttpConfig {
  bool enabled = false;
  env::SocketAddr addr;

  [[nodiscard]] static tl::expected<HttpConfig, FromEnvError> from_env();
  // `HttpConfig { enabled: false, addr: 0.0.0.0:24119 }`
  [[nodiscard]] std::string debug() const;
};

}  // namespace trelvon::http_config
