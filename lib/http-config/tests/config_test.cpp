/*
 * Drives from_env through a table of variable pairs, comparing the debug form or the error text,
 * then checks the kind and cause chain of one bad value. The environment belongs to the whole
 * process, so each case sets or removes both variables, and both are removed at the end.
 */
#include <trelvon/http_config/config.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace trelvon::http_config {
namespace {

// No value removes the variable, which differs from setting it to empty text: unset takes the
// default, empty fails to parse.
void set(const char* key, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(key, value->c_str(), 1);
  } else {
    ::unsetenv(key);
  }
}

TEST(HttpConfigTest, ReadsEnabledThenAddr) {
  struct Case {
    std::optional<std::string> enabled;
    std::optional<std::string> addr;
    std::string expected;  // the debug form, or the error's message
  };
  // The row "1" with "nonsense" has two bad values and expects only the `enabled` error, which
  // pins the reading order.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "HttpConfig { enabled: false, addr: 0.0.0.0:24119 }"},
      {"true", "127.0.0.1:0", "HttpConfig { enabled: true, addr: 127.0.0.1:0 }"},
      {"false", "[::1]:8080", "HttpConfig { enabled: false, addr: [::1]:8080 }"},
      {"TRUE", std::nullopt,
       "enabled: error reading TRELVON_HTTP_ENABLED env var: unable to parse: provided string "
       "was not `true` or `false`"},
      {"1", "nonsense",
       "enabled: error reading TRELVON_HTTP_ENABLED env var: unable to parse: provided string "
       "was not `true` or `false`"},
      {"", std::nullopt,
       "enabled: error reading TRELVON_HTTP_ENABLED env var: unable to parse: provided string "
       "was not `true` or `false`"},
      {"true", "nonsense",
       "addr: error reading TRELVON_HTTP_ADDR env var: unable to parse: invalid socket address "
       "syntax"},
      {std::nullopt, "",
       "addr: error reading TRELVON_HTTP_ADDR env var: unable to parse: "
       "invalid socket address syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.enabled.value_or("<unset>") + " " + c.addr.value_or("<unset>"));
    set("TRELVON_HTTP_ENABLED", c.enabled);
    set("TRELVON_HTTP_ADDR", c.addr);
    const auto config = HttpConfig::from_env();
    EXPECT_EQ(config ? config->debug() : config.error().message(), c.expected);
  }
  set("TRELVON_HTTP_ENABLED", "yes");
  // The address still holds the empty text of the last case, yet `enabled` is the setting
  // reported.
  const auto failed = HttpConfig::from_env();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, FromEnvError::Kind::Enabled);
  // Outermost first: each entry is the one before it without its leading part.
  EXPECT_EQ(failed.error().causes(),
            (std::vector<std::string>{
                "error reading TRELVON_HTTP_ENABLED env var: unable to parse: provided string was "
                "not `true` or `false`",
                "unable to parse: provided string was not `true` or `false`",
                "provided string was not `true` or `false`"}));
  set("TRELVON_HTTP_ENABLED", std::nullopt);
  set("TRELVON_HTTP_ADDR", std::nullopt);
}

}  // namespace
}  // namespace trelvon::http_config
