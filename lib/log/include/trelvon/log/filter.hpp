// Target filter: which events pass, by level and target prefix.
//
// Syntax: directives separated by commas, each a bare level (the default for every target)
// or `target=level`; levels are trace, debug, info, warn, error and off, in any case.
// An event passes when its level is at or above the level of the most specific directive
// (longest target prefix) whose target is a prefix of the event's target, or of the default
// directive when none matches. Without any bare level the default is INFO.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trelvon::log {

enum class Level : std::uint8_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

// Padded to five characters: "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_text(Level level);

// A directive's threshold: a level, or off (nothing passes).
enum class Threshold : std::uint8_t {
  trace = 0,
  debug = 1,
  info = 2,
  warn = 3,
  error = 4,
  off = 5
};

struct Directive {
  std::string target;  // a prefix of event targets
  Threshold threshold;
  friend bool operator==(const Directive&, const Directive&) = default;
};

struct FilterParseError {
  std::string message;
};

class Filter {
 public:
  // Every target at INFO.
  Filter();

  [[nodiscard]] static tl::expected<Filter, FilterParseError> parse(std::string_view text);

  [[nodiscard]] bool passes(Level level, std::string_view target) const;
  // The most verbose level any directive can let through (for cheap early outs).
  [[nodiscard]] Threshold most_verbose() const;

  const std::vector<Directive>& directives() const { return targeted_; }
  Threshold default_threshold() const { return default_; }

 private:
  Threshold default_ = Threshold::info;
  std::vector<Directive> targeted_;  // sorted by target length, longest first
};

}  // namespace trelvon::log
