/*
 * Reads the HTTP switch and then the listen address from the environment, and reports the first
 * one that fails with the reader's error as its cause.
 */
#include <trelvon/http_config/config.hpp>

#include <fmt/format.h>

namespace trelvon::http_config {

std::string FromEnvError::message() const {
  return (kind == Kind::Enabled ? "enabled: " : "addr: ") + source.message();
}

// The list starts at the reader's text, without the "enabled: " or "addr: " prefix.
std::vector<std::string> FromEnvError::causes() const {
  std::vector<std::string> out{source.message()};
  auto more = source.causes();
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

std::string FromEnvError::debug() const {
  return fmt::format("{}({})", kind == Kind::Enabled ? "Enabled" : "Addr", source.debug());
}

tl::expected<HttpConfig, FromEnvError> HttpConfig::from_env() {
  auto enabled = env::or_parse<env::Bool>("TRELVON_HTTP_ENABLED", "false");
  if (!enabled) return tl::unexpected(FromEnvError{FromEnvError::Kind::Enabled, enabled.error()});
  // Parsed even when `enabled` is false, so a malformed address fails the read for a disabled
  // server too.
  auto addr = env::or_parse<env::SocketAddrKind>("TRELVON_HTTP_ADDR", "0.0.0.0:24119");
  if (!addr) return tl::unexpected(FromEnvError{FromEnvError::Kind::Addr, addr.error()});
  return HttpConfig{*enabled, *addr};
}

std::string HttpConfig::debug() const {
  return fmt::format("HttpConfig {{ enabled: {}, addr: {} }}", enabled, addr.to_string());
}

}  // namespace trelvon::http_config
